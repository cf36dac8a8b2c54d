#include <mutex>
#include <optional>

#include "common.hpp"
#include "graph/node/node_api.hpp"
#include "module/background_io_hold.hpp"
#include "module/held_objects.hpp"
#include "module/shutdown.hpp"
#include "quillmar_core/dispatch_lineage.hpp"
#include "quillmar_core/errors.hpp"
#include "quillmar_core/graph/node_interrupt.hpp"
#include "quillmar_core/offload.hpp"
#include "quillmar_core/wait_watch.hpp"
#include "module/python_entry.hpp"
#include "module/stoppable_python.hpp"

namespace quillmar::pybind {

using graph::ChannelWrite;
using graph::Command;
using graph::NodeResult;
using graph::Send;

namespace {

std::string type_text(py::handle obj) { return py::str(py::type::handle_of(obj)).cast<std::string>(); }

// Python's isinstance against a bound class, looked up once.
template <typename T>
bool is_instance(py::handle obj) {
  static PyObject* cls = nullptr;  // made under the lock without a C++ guard; bound classes live for the process
  if (!cls) cls = py::type::of<T>().ptr();
  const int found = PyObject_IsInstance(obj.ptr(), cls);
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

bool is_iterable(py::handle obj) {
  if (PySequence_Check(obj.ptr())) return true;
  PyObject* it = PyObject_GetIter(obj.ptr());
  if (!it) {
    PyErr_Clear();
    return false;
  }
  Py_DECREF(it);
  return true;
}

// Why what `run` returned cannot be a node result, and what to return instead: the cause of the
// shape errors below, whose messages name only the offending type.
std::string shape_advice(py::handle run, py::handle out, py::handle bad_item = py::handle()) {
  std::string said = callable_name(run) + " returned ";
  if (close_coroutine(out)) return said + "a coroutine (" + kPlainDefHint + ")";
  said += py::type::handle_of(out).attr("__name__").cast<std::string>();
  if (PyDict_Check(out.ptr()))
    return said + "; return a ChannelWrite per channel instead, for example "
                  "[ChannelWrite(channel, value) for channel, value in result.items()]";
  if (bad_item && !PyUnicode_Check(out.ptr()))
    said += " containing " + py::type::handle_of(bad_item).attr("__name__").cast<std::string>();
  return said + "; return None, a ChannelWrite, a Send, a Command, a NodeResult, or a list of ChannelWrite / "
                "Send / Command";
}

// `out` as one of the single results (NodeResult, Command, Send, ChannelWrite), when it is one.
bool as_single_result(py::handle out, NodeResult& result) {
  if (is_instance<NodeResult>(out)) {
    result = out.cast<const NodeResult&>();
  } else if (is_instance<Command>(out)) {
    result.command = out.cast<const Command&>();
  } else if (is_instance<Send>(out)) {
    result.sends.push_back(out.cast<const Send&>());
  } else if (is_instance<ChannelWrite>(out)) {
    result.writes.push_back(out.cast<const ChannelWrite&>());
  } else {
    return false;
  }
  return true;
}

// What run(input) returned, as the engine's NodeResult. Values are copied out of the Python objects.
NodeResult to_node_result(py::handle run, py::handle out) {
  NodeResult result;
  if (out.is_none()) return result;
  // A plain list or tuple is none of the single results: it skips their checks, which fail slowly.
  const bool plain_sequence = PyList_CheckExact(out.ptr()) || PyTuple_CheckExact(out.ptr());
  if (!plain_sequence && as_single_result(out, result)) return result;
  if (!plain_sequence && !is_iterable(out))
    throw_explained(PyExc_TypeError,
                    "run(input) must return an iterable of ChannelWrite, a NodeResult, a Command, a Send, or None; "
                    "got " + type_text(out),
                    shape_advice(run, out));
  for (py::handle item : py::iter(out)) {
    if (is_instance<ChannelWrite>(item)) {
      result.writes.push_back(item.cast<const ChannelWrite&>());
    } else if (is_instance<Send>(item)) {
      result.sends.push_back(item.cast<const Send&>());
    } else if (is_instance<Command>(item)) {
      if (result.command)
        throw py::type_error("run(input) returned multiple Command instances; only one is allowed per node.");
      result.command = item.cast<const Command&>();
    } else {
      throw_explained(PyExc_TypeError,
                      "run(input) result list must contain ChannelWrite / Send / Command instances; got " +
                          type_text(item),
                      shape_advice(run, out, item));
    }
  }
  return result;
}

// The package's NodeInterrupt (or a subclass) raised by a node, as the engine's interrupt.
std::optional<graph::NodeInterrupt> as_node_interrupt(const py::error_already_set& error) {
  py::object cls;
  try {
    cls = py::module_::import("quillmar_engine").attr("NodeInterrupt");
  } catch (const py::error_already_set&) {
    return std::nullopt;  // without the package nothing is an interrupt
  }
  if (!PyErr_GivenExceptionMatches(error.type().ptr(), cls.ptr())) return std::nullopt;
  const py::object exc = error.value();
  std::string reason;
  if (py::hasattr(exc, "reason")) reason = py::str(exc.attr("reason")).cast<std::string>();
  json value;
  if (py::hasattr(exc, "value")) {
    py::object v = exc.attr("value");
    if (!v.is_none()) value = py_to_json(v);
  }
  return graph::NodeInterrupt(reason, std::move(value));
}

// The run's event sink as a node call that may outlive its run's wait sees it: cut off once the
// run stops waiting, so that nothing of the abandoned call reaches the run.
struct SharedSink {
  std::mutex mutex;
  const graph::EventCallback* target = nullptr;

  void cut() {
    std::lock_guard lock(mutex);
    target = nullptr;
  }
};

// The engine node of a Python node object. Every Python call happens under the interpreter lock;
// the node's run never suspends, so the lock is never held across a suspension.
class PyGraphNodeOwner : public graph::GraphNode {
 public:
  // The node belongs to the engine being compiled, whose Python object shows it to the collector.
  explicit PyGraphNodeOwner(py::object node) : node_(hold_py_owned(std::move(node))) {
    close_stoppable_calls_at_exit();
  }

  asio::awaitable<NodeResult> run(graph::NodeInput input) override {
    if (runs_in_place(input.ctx.call_stop())) co_return call_python([&] { return run_now(input); });
    co_return run_stoppable(input);
  }

  std::string get_name() override {
    return call_python([&] {
      PythonLock gil;
      return call_from_engine(node_->attr("get_name")).cast<std::string>();
    });
  }

 private:
  // Runs the Python code on a helper thread while this one waits, so that the run's stop ends the
  // wait even while the code cannot be interrupted (it sleeps, or waits in a C library). The call
  // owns what it reads (copies of the state view and the context; the sink until it is cut off):
  // once abandoned it runs on to its end on its own, and what it returns is dropped.
  NodeResult run_stoppable(const graph::NodeInput& input) {
    struct Call {
      graph::GraphState state;
      graph::RunContext ctx;
      std::shared_ptr<SharedSink> sink;
      std::optional<NodeResult> result;
    };
    auto call = std::make_shared<Call>(Call{input.state, input.ctx, nullptr, std::nullopt});
    if (input.stream_cb) {
      call->sink = std::make_shared<SharedSink>();
      call->sink->target = input.stream_cb;
    }
    std::function<void()> job = [node = node_, call]() {
      graph::EventCallback forward;
      if (call->sink)
        forward = [sink = call->sink](const graph::GraphEvent& event) {
          std::lock_guard lock(sink->mutex);
          if (sink->target) (*sink->target)(event);
        };
      graph::NodeInput owned{call->state, call->ctx, call->sink ? &forward : nullptr};
      keep_thread_state_for_this_thread();
      call->result = call_python([&] { return run_now(node, owned); });
    };
    const std::string node = quote_text(input.ctx.shown_node(input.ctx.node_name));  // as its events name it
    const std::function<std::string()> what = [node] { return "node " + node; };
    const StoppableCallEnd end = call_unless_stopped(held_as_caller(std::move(job)), input.ctx.call_stop(), what);
    if (call->sink) call->sink->cut();
    if (end == StoppableCallEnd::Finished) return std::move(*call->result);
    const std::string where =
        end == StoppableCallEnd::NotStarted ? "before node " + node + " started" : "while node " + node + " ran";
    input.ctx.check_stop(where.c_str());
    throw graph::CancelledError("run cancelled (" + where + ")");
  }

  NodeResult run_now(const graph::NodeInput& input) { return run_now(node_, input); }

  static NodeResult run_now(const std::shared_ptr<py::object>& node_, const graph::NodeInput& input) {
    std::optional<graph::NodeInterrupt> interrupt;
    NodeResult result;
    {
      RunStopScope running(input.ctx.cancel_token);  // engine calls the node makes stop with its run
      DispatchLineageScope inside(input.ctx.dispatch_lineage);  // and never wait for a dispatch it runs inside
      PythonLock gil;
      CallScopeGuard call;  // the input and what Python reaches through it expire with this call
      try {
        static PyObject* run_name = nullptr;  // kept for the process; made without a C++ guard
        if (!run_name) run_name = PyUnicode_InternFromString("run");
        if (!run_name) throw py::error_already_set();
        py::object run = node_->attr(py::handle(run_name));
        py::object out = call_from_engine(run, LentNodeInput{&input, call.scope()});
        result = to_node_result(run, out);
      } catch (py::error_already_set& error) {
        interrupt = as_node_interrupt(error);
        if (!interrupt) throw;
      }
    }
    if (interrupt) throw std::move(*interrupt);
    return result;
  }

  std::shared_ptr<py::object> node_;  // released under the interpreter lock
};

}  // namespace

std::unique_ptr<graph::GraphNode> make_python_node(py::object node) {
  return std::make_unique<PyGraphNodeOwner>(std::move(node));
}

}  // namespace quillmar::pybind
