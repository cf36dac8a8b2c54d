// create_hook_runtime: a mandatory hook runtime whose targets are Python callables.
#include <map>
#include <set>

#include "common.hpp"
#include "hooks/hooks.hpp"
#include "module/held_objects.hpp"
#include "quillmar_core/dispatch_lineage.hpp"
#include "quillmar_core/errors.hpp"
#include "quillmar_core/hooks/hook_runtime.hpp"
#include "module/python_entry.hpp"

namespace quillmar::pybind {
namespace {

constexpr const char* kRunnerIdentity = "hook-backend-runner";
constexpr const char* kCompleted = "python hook completed";

// The engine-side stand-in of one hook target: it exists so that the registry has a tool per target;
// hooks reach their callables only through the runner.
class PythonHookTarget : public Tool {
 public:
  explicit PythonHookTarget(std::string target_id) : target_id_(std::move(target_id)) {}
  ChatTool get_definition() override {
    return ChatTool{target_id_, "Python lifecycle Hook target", json{{"type", "object"}}};
  }
  std::string execute(const json&) override {
    throw std::logic_error("Python Hook targets execute only through HookExecutionBackend");
  }
  std::string get_name() override { return target_id_; }

 private:
  std::string target_id_;
};

// Everything a runtime holds. The runtime is destroyed before the targets its registry points to.
struct PythonHookRuntimeOwner {
  std::vector<std::unique_ptr<PythonHookTarget>> targets;
  std::shared_ptr<HookRuntime> runtime;
};

using ContractMap = std::map<std::string, HookTargetContract, std::less<>>;

// A callback written as `async def` would only create its coroutine: it fails its attempt instead
// of passing unrun, so a fail-closed hook still blocks.
std::string refuse_awaitable(py::handle result, const std::string& target_id) {
  if (PyObject_HasAttrString(result.ptr(), "__await__") != 1) return std::string();
  if (PyObject_HasAttrString(result.ptr(), "close") == 1) {
    PyObject* closed = PyObject_CallMethod(result.ptr(), "close", nullptr);
    Py_XDECREF(closed);
    PyErr_Clear();
  }
  return "TypeError: hook callbacks must be synchronous: the callback of hook target " + quote_text(target_id) +
         " returned an awaitable, which was closed without running";
}

// One attempt: callback(input, event_type, event_data) under the interpreter lock, inside the
// attempt's lineage. A Python error
// fails the attempt with its text and is cleared; what the callback returns is ignored. The frame
// holds pointers only: the runner keeps the invocation, the event and the callbacks alive.
asio::awaitable<HookExecutionAttempt> python_hook_execute(const HookInvocation* invocation, const RuntimeEvent* event,
                                                          const py::object* callbacks, std::uint32_t attempt,
                                                          ToolExecutionContext context) {
  std::string error;
  bool succeeded = true;
  {
    PythonLock gil(std::nothrow);
    // Hook executor threads keep their thread state for their whole life: each attempt then only
    // takes the lock instead of making and destroying a thread state.
    thread_local bool thread_state_kept = false;
    if (gil.held() && !thread_state_kept) {
      gil.keep_thread_state();
      thread_state_kept = true;
    }
    try {
      if (!gil.held()) throw InterpreterExiting();
      py::object callback = (*callbacks)[py::str(invocation->target_id)];
      py::object data = json_to_py(event->data);
      py::str type(event->type);
      py::object input = json_to_py(invocation->input);
      // Runs it starts run inside this attempt: they never wait for the thread it holds.
      DispatchLineageScope inside(context.dispatch_lineage);
      py::object result = call_from_engine(callback, input, type, data);
      error = refuse_awaitable(result, invocation->target_id);
      succeeded = error.empty();
    } catch (py::error_already_set& raised) {
      succeeded = false;
      error = python_error_text(raised);
    } catch (const InterpreterExiting& exiting) {
      succeeded = false;
      error = exiting.what();
    }
  }
  HookExecutionReceiptData receipt;
  receipt.invocation_id = invocation->invocation_id;
  receipt.attempt = attempt;
  receipt.state = succeeded ? HookExecutionState::Succeeded : HookExecutionState::Failed;
  receipt.idempotency_key = invocation->invocation_id;
  receipt.target_reached = true;
  receipt.succeeded = succeeded;
  receipt.detail = succeeded ? kCompleted : error;
  receipt.error = std::move(error);
  co_return HookExecutionAttempt{HookExecutionReceipt::create(std::move(receipt)), {}};
}

std::shared_ptr<HookRuntime> make_python_hook_runtime(std::vector<HookDefinition> definitions, py::dict callbacks,
                                                      std::uint64_t timeout_ms) {
  if (timeout_ms == 0) throw std::invalid_argument("Hook timeout_ms must be positive");
  auto owner = std::make_shared<PythonHookRuntimeOwner>();
  auto contracts = std::make_shared<ContractMap>();
  std::map<std::string, std::set<std::string>> capabilities;
  std::map<std::string, ToolEffectClass> effects;
  for (const auto& definition : definitions) {
    const HookDefinitionData& data = definition.data();
    py::str key(data.target_id);
    const int present = PyDict_Contains(callbacks.ptr(), key.ptr());
    if (present < 0) throw py::error_already_set();
    if (present == 0) throw std::invalid_argument("Missing Python Hook callback for target: " +
                                                  shown_text(data.target_id));
    capabilities[data.target_id].insert(data.required_capabilities.begin(), data.required_capabilities.end());
    auto [effect, fresh] = effects.emplace(data.target_id, ToolEffectClass::Unknown);
    if (static_cast<unsigned>(data.effect) > static_cast<unsigned>(effect->second)) effect->second = data.effect;
  }
  for (const auto& [target_id, granted] : capabilities) {
    owner->targets.push_back(std::make_unique<PythonHookTarget>(target_id));
    contracts->emplace(target_id, HookTargetContract{owner->targets.back().get(), granted, effects.at(target_id)});
  }
  HookTargetLookup lookup = [contracts](std::string_view target_id) -> std::optional<HookTargetContract> {
    auto found = contracts->find(target_id);
    if (found == contracts->end()) return std::nullopt;
    return found->second;
  };
  auto registry = std::make_shared<HookRegistry>(std::move(lookup), std::set<std::string>{});
  registry->admit_all(std::move(definitions));

  HeldObjects owned;
  std::shared_ptr<py::object> held = hold_py_owned(std::move(callbacks));
  HookExecutionFunction execute = [held](const HookInvocation& invocation, const RuntimeEvent& event,
                                         std::uint32_t attempt, ToolExecutionContext context) {
    return python_hook_execute(&invocation, &event, held.get(), attempt, std::move(context));
  };
  auto runner = std::make_shared<MandatoryHookRunner>(std::make_shared<InMemoryHookJournal>(), std::move(registry),
                                                      std::move(execute), HookArtifactObserver{}, kRunnerIdentity);
  owner->runtime = std::make_shared<HookRuntime>(
      std::move(runner), std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(timeout_ms)));
  std::shared_ptr<HookRuntime> runtime(owner, owner->runtime.get());
  owned.attach_to(runtime);
  return runtime;
}

}  // namespace

void bind_create_hook_runtime(py::module_& m) {
  m.def(
      "create_hook_runtime",
      [](std::vector<HookDefinition> definitions, py::dict callbacks, std::uint64_t timeout_ms) {
        return make_python_hook_runtime(std::move(definitions), std::move(callbacks), timeout_ms);
      },
      py::arg("definitions"), py::arg("callbacks"), py::arg("timeout_ms") = 30000,
      "Create a mandatory lifecycle Hook runtime backed by Python callbacks.");
}

}  // namespace quillmar::pybind
