#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "llm/llm.hpp"
#include "module/signal_watch.hpp"
#include "quillmar_core/dispatch_lineage.hpp"
#include "quillmar_core/errors.hpp"
#include "quillmar_core/provider.hpp"
#include "quillmar_core/wait_watch.hpp"
#include "module/python_entry.hpp"
#include "module/stoppable_python.hpp"

namespace quillmar::pybind {
namespace {

constexpr const char* kProviderDoc =
    "Abstract LLM provider.\n"
    "\n"
    "Subclass and override ``complete(params: CompletionParams) -> ChatCompletion`` and "
    "``get_name() -> str`` to plug your own LLM client (OpenAI/Anthropic SDKs, LiteLLM, a local model) "
    "into your quillmar graphs. For the built-in async HTTP path instead, construct a concrete subclass "
    "directly, e.g. ``quillmar_engine.llm.OpenAIProvider``.";

// The provider whose own Provider.complete or complete_stream Python is calling on this thread (a
// `super().complete(params)` from its override): there the base class's operation runs.
thread_local const Provider* base_call = nullptr;

struct BaseCallScope {
  const Provider* previous;
  explicit BaseCallScope(const Provider& provider) : previous(base_call) { base_call = &provider; }
  ~BaseCallScope() { base_call = previous; }
  BaseCallScope(const BaseCallScope&) = delete;
  BaseCallScope& operator=(const BaseCallScope&) = delete;
};

// The Python override of `name`, or none. pybind11's lookup finds none while the override itself is
// running on this thread, which is what lets it call its base class; any other call of the same
// provider made meanwhile (a run the override starts with this provider, a controller it calls)
// is the override's own to serve.
py::function provider_override(const Provider& provider, const char* name) {
  if (base_call == &provider) return py::get_override(&provider, name);
  py::handle self = py::detail::get_object_handle(&provider, py::detail::get_type_info(typeid(Provider)));
  if (!self) return py::function();
  py::function override = py::getattr(self, name, py::function());
  if (!override || override.is_cpp_function()) return py::function();
  return override;
}

// What a Python override returned, as a completion: moved out when nothing else refers to it.
// Anything else (None included) is a cast error that names the override.
ChatCompletion completion_from(py::object result, const py::function& override) {
  if (!py::isinstance<ChatCompletion>(result))
    throw_result_cast_error(result, "provider " + callable_name(override), "a ChatCompletion");
  if (result.ref_count() == 1) return std::move(result.cast<ChatCompletion&>());
  return result.cast<const ChatCompletion&>();
}

// When the pending error of a Python `complete` is the package's RateLimitError, throws the
// engine's rate-limit error in its place; otherwise returns and the caller rethrows.
void translate_rate_limit_error(const py::error_already_set& error) {
  PythonLock gil;
  py::object rate_limit_class;
  try {
    rate_limit_class = py::module_::import("quillmar_engine").attr("RateLimitError");
  } catch (const py::error_already_set&) {
    return;
  }
  if (!PyErr_GivenExceptionMatches(error.type().ptr(), rate_limit_class.ptr())) return;
  py::object exception = error.value();
  std::string message = py::str(exception).cast<std::string>();
  int delay = -1;
  py::object retry_after = py::reinterpret_steal<py::object>(PyObject_GetAttrString(exception.ptr(), "retry_after_seconds"));
  if (!retry_after) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
  } else if (!retry_after.is_none()) {
    delay = retry_after.cast<int>();
  }
  throw RateLimitError(message, delay);
}

// Behind the Python callable handed to a Python complete_stream: it forwards chunks to the
// engine's callback while that call runs and refuses afterwards, when the engine state behind the
// callback may be gone. The call does not return before chunks still in flight have been delivered.
class ChunkForwarder {
 public:
  explicit ChunkForwarder(ChunkCallback on_chunk) : on_chunk_(std::move(on_chunk)) {}

  // Called with the interpreter lock held.
  void forward(const std::string& chunk) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) throw std::runtime_error("the chunk callback was called after complete_stream returned");
      if (!on_chunk_) throw std::runtime_error("complete_stream was called without a chunk callback");
      ++in_flight_;
    }
    struct Done {
      ChunkForwarder& self;
      ~Done() {
        std::lock_guard<std::mutex> lock(self.mutex_);
        if (--self.in_flight_ == 0) self.idle_.notify_all();
      }
    } done{*this};
    on_chunk_(chunk);
  }

  // Called with the interpreter lock held; waits without it for chunks other threads are delivering.
  void close() {
    std::unique_lock<std::mutex> lock(mutex_);
    closed_ = true;
    if (in_flight_ == 0) return;
    lock.unlock();
    LockReleased release;
    lock.lock();
    idle_.wait(lock, [this] { return in_flight_ == 0; });
  }

 private:
  const ChunkCallback on_chunk_;
  std::mutex mutex_;
  std::condition_variable idle_;
  bool closed_ = false;
  int in_flight_ = 0;
};

class PyProvider : public Provider {
 public:
  using Provider::Provider;

  // Engine calls a Python provider makes stop with the call that it serves (params.cancel_token),
  // and the call's wait ends with it: a late completion is dropped.
  ChatCompletion complete(const CompletionParams& params) override {
    const CallStop stop = run_stop(params);
    if (runs_in_place(stop)) {
      RunStopScope running(params.cancel_token);
      DispatchLineageScope inside(params.dispatch_lineage);
      std::optional<ChatCompletion> completion = call_python([&] {
        PythonLock gil;
        return complete_now(*this, params);
      });
      if (completion) return std::move(*completion);
      return Provider::complete(params);
    }
    std::optional<ChatCompletion> completion = call_python_unless_stopped(
        stop,
        [self = held_self(), request = CompletionParams(params)]() -> std::optional<ChatCompletion> {
          RunStopScope running(request.cancel_token);
          DispatchLineageScope inside(request.dispatch_lineage);
          PythonLock gil;
          return complete_now(static_cast<PyProvider&>(py::cast<Provider&>(*self)), request);
        },
        "a Python provider");
    if (completion) return std::move(*completion);
    return Provider::complete(params);
  }

  ChatCompletion complete_stream(const CompletionParams& params, const ChunkCallback& on_chunk) override {
    const CallStop stop = run_stop(params);
    if (runs_in_place(stop)) {
      RunStopScope running(params.cancel_token);
      DispatchLineageScope inside(params.dispatch_lineage);
      std::optional<ChatCompletion> completion = call_python([&] { return complete_stream_now(params, on_chunk); });
      if (completion) return std::move(*completion);
      return completed_by_default(params, on_chunk);
    }
    // Chunks reach the engine only while it waits: an abandoned call's later chunks are dropped.
    auto sink = std::make_shared<ChunkSink>();
    sink->target = &on_chunk;
    struct Cut {
      ChunkSink& sink;
      ~Cut() { sink.cut(); }
    } cut{*sink};
    ChunkCallback forward;
    if (on_chunk) forward = [sink](const std::string& chunk) { sink->forward(chunk); };
    std::optional<ChatCompletion> completion = call_python_unless_stopped(
        stop,
        [self = held_self(), request = CompletionParams(params), forward]() -> std::optional<ChatCompletion> {
          RunStopScope running(request.cancel_token);
          DispatchLineageScope inside(request.dispatch_lineage);
          PythonLock gil;
          return static_cast<PyProvider&>(py::cast<Provider&>(*self)).complete_stream_now(request, forward);
        },
        "a Python provider");
    if (completion) return std::move(*completion);
    return completed_by_default(params, on_chunk);
  }

  std::string get_name() override {
    std::optional<std::string> name = call_python([&]() -> std::optional<std::string> {
      PythonLock gil;
      py::function override = py::get_override(static_cast<const Provider*>(this), "get_name");
      if (!override) return std::nullopt;
      return call_from_engine(override).cast<std::string>();
    });
    if (name) return std::move(*name);
    throw std::runtime_error("Tried to call pure virtual function \"quillmar::Provider::get_name\"");
  }

 private:
  // What may stop the call: the run's stop for a run's call. A call that Python code makes (a
  // provider handing its params to the base class or to another provider) runs where it is made,
  // which is what lets the base class see that it is called from the override itself.
  static CallStop run_stop(const CompletionParams& params) {
    if (!params.run_call) return CallStop{};
    return CallStop{params.cancel_token, params.deadline, params.stop_sources, params.pool_owner};
  }

  // The params as Python code sees them: calls it makes with them are its own.
  static CompletionParams for_python(const CompletionParams& params) {
    CompletionParams copy = params;
    copy.run_call = false;
    return copy;
  }

  // The engine's chunk callback as a call that may outlive the engine's wait sees it.
  struct ChunkSink {
    std::mutex mutex;
    const ChunkCallback* target = nullptr;

    void forward(const std::string& chunk) {
      std::lock_guard lock(mutex);
      if (target && *target) (*target)(chunk);
    }
    void cut() {
      std::lock_guard lock(mutex);
      target = nullptr;
    }
  };

  // This provider's Python object, held for a call that may outlive the run's wait for it.
  std::shared_ptr<py::object> held_self() {
    PythonLock gil;
    return hold_py(py::cast(static_cast<Provider*>(this), py::return_value_policy::reference));
  }

  // The Python complete, or nothing when the class does not override it. Needs the lock.
  static std::optional<ChatCompletion> complete_now(PyProvider& self, const CompletionParams& params) {
    py::function override = provider_override(self, "complete");
    if (!override) return std::nullopt;
    try {
      return completion_from(call_from_engine(override, for_python(params)), override);
    } catch (const py::error_already_set& error) {
      translate_rate_limit_error(error);
      throw;
    }
  }

  // The Python complete_stream, or its complete when it has none; nothing when it has neither.
  std::optional<ChatCompletion> complete_stream_now(const CompletionParams& params, const ChunkCallback& on_chunk) {
    PythonLock gil;
    py::function override = provider_override(*this, "complete_stream");
    if (!override) {
      std::optional<ChatCompletion> completion = complete_now(*this, params);
      if (completion && on_chunk && !completion->message.content.empty()) on_chunk(completion->message.content);
      return completion;
    }
    auto forwarder = std::make_shared<ChunkForwarder>(on_chunk);
    py::cpp_function forward([forwarder](const std::string& chunk) { forwarder->forward(chunk); });
    struct Close {
      ChunkForwarder& forwarder;
      ~Close() { forwarder.close(); }
    } close{*forwarder};
    return completion_from(call_from_engine(override, for_python(params), forward), override);
  }

  // A provider written in Python that overrides neither: the engine's own default.
  ChatCompletion completed_by_default(const CompletionParams& params, const ChunkCallback& on_chunk) {
    ChatCompletion completion = Provider::complete(params);
    if (on_chunk && !completion.message.content.empty()) on_chunk(completion.message.content);
    return completion;
  }

};

CompletionParams params_from_python(const py::sequence& messages, std::string model, double temperature,
                                    int max_tokens, const py::sequence& tools);

}  // namespace

ChunkCallback python_chunk_callback(py::object on_chunk) {
  if (on_chunk.is_none()) return {};
  if (!PyCallable_Check(on_chunk.ptr())) {
    throw py::type_error(std::string("Object of type '") + Py_TYPE(on_chunk.ptr())->tp_name +
                         "' is not an instance of 'function'");
  }
  return [held = hold_py(std::move(on_chunk))](const std::string& chunk) {
    call_python([&] {
      PythonLock gil;
      py::str text(chunk);
      call_from_engine(*held, text);
    });
  };
}

void bind_provider(py::module_& m) {
  py::class_<Provider, PyProvider, std::shared_ptr<Provider>>(m, "Provider", kProviderDoc)
      .def(py::init<>())
      .def("complete",
           [](Provider& self, const CompletionParams& params) {
             // A copy, so another Python thread cannot change the request while the engine reads it.
             CompletionParams request = params;
             BaseCallScope base(self);
             return wait_for_engine([&] { return self.complete(request); });
           },
           py::arg("params"))
      .def("complete",
           [](Provider& self, const py::sequence& messages, std::string model, double temperature, int max_tokens,
              const py::sequence& tools) {
             CompletionParams request = params_from_python(messages, std::move(model), temperature, max_tokens, tools);
             BaseCallScope base(self);
             return wait_for_engine([&] { return self.complete(request); });
           },
           py::arg("messages"), py::arg("model") = "", py::arg("temperature") = 0.7, py::arg("max_tokens") = -1,
           py::arg("tools") = py::list())
      .def("complete_stream",
           [](Provider& self, const CompletionParams& params, py::object on_chunk) {
             CompletionParams request = params;
             ChunkCallback callback = python_chunk_callback(std::move(on_chunk));
             BaseCallScope base(self);
             return wait_for_engine([&] { return self.complete_stream(request, callback); });
           },
           py::arg("params"), py::arg("on_chunk"))
      .def("get_name", [](Provider& self) { return self.get_name(); });
}

namespace {

py::dict as_dict(py::handle item) {
  if (PyDict_Check(item.ptr())) return py::reinterpret_borrow<py::dict>(item);
  return py::dict(py::reinterpret_borrow<py::object>(item));
}

std::string text_member(const py::dict& fields, const char* key) {
  return fields.contains(key) ? fields[key].cast<std::string>() : std::string();
}

CompletionParams params_from_python(const py::sequence& messages, std::string model, double temperature,
                                    int max_tokens, const py::sequence& tools) {
  CompletionParams params;
  params.model = std::move(model);
  params.temperature = static_cast<float>(temperature);
  params.max_tokens = max_tokens;

  const std::size_t message_count = messages.size();
  params.messages.reserve(message_count);
  for (std::size_t i = 0; i < message_count; ++i) {
    py::object item = messages[i];
    if (py::isinstance<ChatMessage>(item)) {
      params.messages.push_back(item.cast<const ChatMessage&>());
      continue;
    }
    py::dict fields = as_dict(item);
    ChatMessage message;
    message.role = text_member(fields, "role");
    message.content = text_member(fields, "content");
    message.tool_call_id = text_member(fields, "tool_call_id");
    message.tool_name = text_member(fields, "tool_name");
    params.messages.push_back(std::move(message));
  }

  const std::size_t tool_count = tools.size();
  params.tools.reserve(tool_count);
  for (std::size_t i = 0; i < tool_count; ++i) {
    py::object item = tools[i];
    if (py::isinstance<ChatTool>(item)) {
      params.tools.push_back(item.cast<const ChatTool&>());
      continue;
    }
    py::dict fields = as_dict(item);
    ChatTool tool;
    tool.name = text_member(fields, "name");
    tool.description = text_member(fields, "description");
    if (fields.contains("parameters")) tool.parameters = py_to_json(fields["parameters"]);
    params.tools.push_back(std::move(tool));
  }
  return params;
}

}  // namespace
}  // namespace quillmar::pybind
