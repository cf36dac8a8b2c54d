#include "common.hpp"
#include "graph/node/tools/tools.hpp"
#include "module/held_objects.hpp"
#include "module/shutdown.hpp"
#include "quillmar_core/cancel_token.hpp"
#include "quillmar_core/contextual_tool.hpp"
#include "quillmar_core/errors.hpp"
#include "quillmar_core/offload.hpp"
#include "quillmar_core/wait_watch.hpp"
#include "module/background_io_hold.hpp"
#include "module/python_entry.hpp"
#include "module/stoppable_python.hpp"

namespace quillmar::pybind {
namespace {

// "tool 'lookup' (Lookup.execute)": which tool a result came from. Needs the interpreter lock.
std::string tool_label(const py::object& tool, const py::handle& method) {
  std::string label = "tool ";
  try {
    label += quote_text(tool.attr("get_name")().cast<std::string>()) + " ";
  } catch (const py::error_already_set&) {
  } catch (const py::cast_error&) {
  }
  return label + "(" + callable_name(method) + ")";
}

// `stop`: the stop token of the run that calls the tool, which engine calls made by it inherit, as
// they inherit the dispatches the run was started inside (`lineage`).
std::string call_execute(const py::object& tool, const json& args, std::shared_ptr<graph::CancelToken> stop = nullptr,
                         std::shared_ptr<const DispatchLineage> lineage = nullptr) {
  RunStopScope running(std::move(stop));
  DispatchLineageScope inside(std::move(lineage));
  return call_python([&] {
    PythonLock gil;
    py::object execute = tool.attr("execute");
    py::object result = call_from_engine(execute, json_to_py(args));
    try {
      return result.cast<std::string>();
    } catch (const py::cast_error&) {
      throw_result_cast_error(result, tool_label(tool, execute), "a str");
    }
  });
}

// A Python tool: any object with get_definition(), get_name() and execute(args). Instances of the
// package's AsyncTool run on the tool thread pool, every other tool for the engine thread that
// awaits it, which waits for the call (quillmar_core/offload.hpp); both hold the interpreter lock
// while Python runs.
class PyToolOwner : public Tool, public ContextualAsyncTool {
 public:
  explicit PyToolOwner(py::object tool) : tool_(hold_py_owned(std::move(tool))) {
    PythonLock gil;
    try {
      py::object async_tool = py::module_::import("quillmar_engine").attr("AsyncTool");
      is_async_ = py::isinstance(*tool_, async_tool);
    } catch (py::error_already_set&) {
      is_async_ = false;  // without the package every Python tool runs inline
    }
    if (is_async_) register_tool_pool_shutdown();
    close_stoppable_calls_at_exit();
  }

  ChatTool get_definition() override {
    return call_python([&] {
      PythonLock gil;
      py::object get_definition = tool_->attr("get_definition");
      py::object definition = call_from_engine(get_definition);
      if (!py::isinstance<ChatTool>(definition))
        throw_result_cast_error(definition, tool_label(*tool_, get_definition), "a ChatTool");
      return definition.cast<ChatTool>();
    });
  }

  std::string execute(const json& args) override { return call_execute(*tool_, args); }

  std::string get_name() override {
    return call_python([&] {
      PythonLock gil;
      return call_from_engine(tool_->attr("get_name")).cast<std::string>();
    });
  }

  asio::awaitable<std::string> execute_async(const json& args) override {
    ToolExecutionContext context;
    co_return co_await execute_async(args, std::move(context));
  }

  asio::awaitable<std::string> execute_async(const json& args, ToolExecutionContext context) override {
    std::optional<asio::any_io_executor> pool;
    // A call of a run that a call on the tool pool started runs in turn: every thread of the pool
    // may be held by a call waiting for such a run.
    if (is_async_ && !holds_place(context.dispatch_lineage, tool_pool_holder().get(), kToolPoolPlace))
      pool = tool_pool_executor();
    if (!pool) {
      if (runs_in_place(context.call_stop()))
        co_return call_execute(*tool_, args, context.cancel_token, context.dispatch_lineage);
      co_return execute_in_turn(args, context);
    }
    // The job owns what it uses: a cancelled run stops waiting for it, and it finishes on its own.
    std::function<std::string()> job = [tool = tool_, args, stop = context.cancel_token,
                                        lineage = holding_place(context.dispatch_lineage, tool_pool_holder(),
                                                                kToolPoolPlace)]() {
      RunningTool running;
      return call_execute(*tool, args, stop, lineage);
    };
    std::string what = "an AsyncTool";
    co_return co_await await_offloaded(*pool, std::move(job), std::move(context), std::move(what));
  }

  // The Python object: engines that wrap one tool object are one tool.
  const void* identity() override { return tool_->ptr(); }

  std::string source() override {
    PythonLock gil(std::nothrow);
    if (!gil.held()) return "Python tool";
    try {
      return "Python tool " + py::str(py::type::handle_of(*tool_).attr("__qualname__")).cast<std::string>();
    } catch (const py::error_already_set&) {
      return "Python tool";
    }
  }

 private:
  // A plain tool: the engine thread that awaits it waits for its call, made on a helper thread so
  // that the run's stop ends the wait even while the Python code cannot be interrupted. An
  // abandoned call runs on to its end on its own, keeping the call's occupancy; its result is dropped.
  std::string execute_in_turn(const json& args, const ToolExecutionContext& context) {
    auto result = std::make_shared<std::string>();
    std::function<void()> job = [tool = tool_, args, result, occupancy = context.occupancy,
                                 stop = context.cancel_token, lineage = context.dispatch_lineage]() {
      keep_thread_state_for_this_thread();
      *result = call_execute(*tool, args, stop, lineage);
    };
    const std::function<std::string()> named = [&context] {
      return "a Python tool of node " + quote_text(context.node_name);
    };
    const StoppableCallEnd end = call_unless_stopped(held_as_caller(std::move(job)), context.call_stop(), named);
    if (end == StoppableCallEnd::Finished) return std::move(*result);
    const std::string what = "a Python tool";
    throw end == StoppableCallEnd::NotStarted ? stopped_before(context, what) : stopped_while(context, what);
  }

 public:

 private:
  std::shared_ptr<py::object> tool_;  // released under the interpreter lock
  bool is_async_ = false;
};

// An engine tool that Python holds (such as an MCP tool). Calls go straight to it, without the
// interpreter lock; a tool that takes no execution context gets the cancel checks around its call.
class SharedToolRef : public Tool, public ContextualAsyncTool {
 public:
  explicit SharedToolRef(std::shared_ptr<Tool> tool) : tool_(std::move(tool)) {}

  ChatTool get_definition() override { return tool_->get_definition(); }
  std::string execute(const json& args) override { return tool_->execute(args); }
  std::string get_name() override { return tool_->get_name(); }
  asio::awaitable<std::string> execute_async(const json& args) override { co_return co_await tool_->execute_async(args); }

  asio::awaitable<std::string> execute_async(const json& args, ToolExecutionContext context) override {
    if (auto* contextual = dynamic_cast<ContextualAsyncTool*>(tool_.get()))
      co_return co_await contextual->execute_async(args, std::move(context));
    if (context.cancel_token) context.cancel_token->throw_if_cancelled("before tool execution");
    std::string result = co_await tool_->execute_async(args);
    if (context.cancel_token) context.cancel_token->throw_if_cancelled("after tool execution");
    co_return result;
  }

  const void* identity() override { return tool_->identity(); }
  std::string source() override { return tool_->source(); }

 private:
  std::shared_ptr<Tool> tool_;
};

}  // namespace

std::shared_ptr<Tool> wrap_python_tool(py::handle tool) {
  if (py::isinstance<Tool>(tool)) return std::make_shared<SharedToolRef>(tool.cast<std::shared_ptr<Tool>>());
  return std::make_shared<PyToolOwner>(py::reinterpret_borrow<py::object>(tool));
}

void apply_python_tools(py::handle ctx, graph::NodeContext& context) {
  if (!py::hasattr(ctx, "_pytools")) return;
  py::object listed = ctx.attr("_pytools");
  std::vector<std::shared_ptr<Tool>> tools;
  if (!listed.is_none()) {
    for (py::handle item : py::iter(listed)) tools.push_back(wrap_python_tool(item));
  }
  context.tools = std::move(tools);
}

}  // namespace quillmar::pybind
