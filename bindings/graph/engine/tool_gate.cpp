/*
 * Binds the tool gate types and lets a Python callable act as the engine's tool gate.
 * set_tool_gate puts the callable in a shared owner, adapts it to the engine's ToolGate signature
 * with python_tool_gate, and ties what was held to the engine; None installs an empty ToolGate.
 * For each tool call the engine awaits consult_python_gate, which calls the Python gate under the
 * Python lock with the call and context and requires a ToolDecision back. The allow, deny and
 * interrupt factories take optional JSON for arguments or payload, where None means no value is
 * passed.
 */
#include "common.hpp"
#include "graph/engine/graph_bindings.hpp"
#include "graph/engine/graph_engine_methods.hpp"
#include "module/held_objects.hpp"
#include "quillmar_core/graph/graph_engine.hpp"
#include "quillmar_core/dispatch_lineage.hpp"
#include "quillmar_core/tool_gate.hpp"
#include "quillmar_core/wait_watch.hpp"
#include "module/python_entry.hpp"
#include "module/stoppable_python.hpp"

namespace quillmar::pybind {
namespace {

// One consultation of a Python gate. The frame holds its own owner of the gate, so replacing the
// engine's gate while a consultation is pending never leaves it without one. Nothing runs until the
// engine awaits it; then it runs to the end without suspending.
asio::awaitable<ToolDecision> consult_python_gate(std::shared_ptr<py::object> gate, ToolCall call,
                                                  ToolGateContext context) {
  // The stop is read from the context before the context is copied into the lambda below.
  const CallStop stop = context.call_stop();
  // The Python call runs inside the coroutine through call_python_unless_stopped, so co_return is
  // only reached once it has returned a decision or thrown.
  ToolDecision decision = call_python_unless_stopped(
      stop,
      [gate, call = std::move(call), context]() mutable {
        // The run's cancel token and dispatch lineage are scoped around the Python call and the
        // lock is taken last; on exit they unwind in reverse, so the lock is released first.
        RunStopScope running(context.cancel_token);
        DispatchLineageScope inside(context.dispatch_lineage);
        PythonLock gil;
        // The call and context are moved into new Python objects, which are what the gate
        // receives.
        py::object result = call_from_engine(*gate, py::cast(std::move(call)), py::cast(std::move(context)));
        // A return that is not a ToolDecision raises a cast error, for example returning True
        // instead of ToolDecision.allow().
        return py::cast<ToolDecision>(std::move(result));
      },
      "the tool gate");
  co_return decision;
}

// The engine's gate function around a Python callable.
ToolGate python_tool_gate(std::shared_ptr<py::object> gate) {
  // The lambda copies the shared pointer, so every copy of the ToolGate shares ownership of the
  // Python gate.
  return [gate](ToolCall call, ToolGateContext context) {
    return consult_python_gate(gate, std::move(call), std::move(context));
  };
}

std::optional<json> optional_json(const py::object& value) {
  // None maps to an empty optional, not to JSON null, so allow() and interrupt() called without
  // the argument pass no value at all.
  if (value.is_none()) return std::nullopt;
  return py_to_json(value);
}

constexpr const char* kResumeValueDoc =
    "The human's answer from engine.resume(). None until someone has actually answered \xE2\x80\x94 which is how a "
    "gate tells \"nobody has been asked yet\" from \"the answer was no\", and therefore how it avoids interrupting "
    "forever.";

constexpr const char* kSetToolGateDoc =
    "Intercept every tool call before it runs (issue #89).\n\n``gate(call, gctx) -> ToolDecision`` is consulted for "
    "every call in a batch BEFORE any tool runs, so an Interrupt has no side effects to undo and the resumed node "
    "cannot double-apply a sibling's effects.\n\nIt lives on the engine rather than RunConfig on purpose: "
    "``resume()`` builds its own RunConfig, so a per-run gate would vanish the moment a human answered the very "
    "prompt it raised, and the dangerous tool would run unchecked. Set it once; it holds for every run and "
    "resume.\n\nPass None to remove it.";

}  // namespace

void bind_tool_gate(py::module_& m) {
  py::class_<ToolGateContext>(m, "ToolGateContext", "What a tool gate is told about the run it is gating.")
      .def_property_readonly(
          "resume_value",
          [](const ToolGateContext& c) { return c.resume_value ? json_to_py(*c.resume_value) : py::object(py::none()); },
          kResumeValueDoc)
      .def_readonly("thread_id", &ToolGateContext::thread_id)
      .def_readonly("step", &ToolGateContext::step);

  // The class object is kept in decision so the Kind enum can be nested under it as
  // ToolDecision.Kind.
  py::class_<ToolDecision> decision(
      m, "ToolDecision",
      "A gate's verdict on one tool call: Allow (optionally with rewritten arguments), Deny (the model is told why), "
      "or Interrupt (pause and ask a human).");
  py::enum_<ToolDecision::Kind>(decision, "Kind")
      .value("Allow", ToolDecision::Kind::Allow)
      .value("Deny", ToolDecision::Kind::Deny)
      .value("Interrupt", ToolDecision::Kind::Interrupt);
  decision.def_property_readonly("kind", [](const ToolDecision& d) { return d.kind; })
      .def_readonly("reason", &ToolDecision::reason)
      .def_static(
          "allow", [](py::object args) { return ToolDecision::allow(optional_json(args)); },
          py::arg("args") = py::none(),
          "Run the tool. Pass a dict to rewrite its arguments \xE2\x80\x94 that is how ambient values (tenant, thread, "
          "credentials) get injected without every tool having to know about them.")
      .def_static(
          "deny", [](std::string reason) { return ToolDecision::deny(std::move(reason)); }, py::arg("reason"),
          "Do not run the tool. The reason goes back to the model as the tool's result, so it can react instead of "
          "asking for the same tool again next turn.")
      .def_static(
          "interrupt",
          [](std::string reason, py::object payload) {
            return ToolDecision::interrupt(std::move(reason), optional_json(payload));
          },
          py::arg("reason"), py::arg("payload") = py::none(),
          "Do not run the tool, and pause the whole run for a human. The payload surfaces at "
          "RunResult.interrupt_value[\"value\"] to render a prompt from; answer with engine.resume(thread_id, ...), "
          "which the gate reads back on ToolGateContext.resume_value.");
}

void bind_set_tool_gate(GraphEngineClass& cls) {
  cls.def(
      "set_tool_gate",
      [](const std::shared_ptr<graph::GraphEngine>& engine, py::object gate) {
        // None replaces any current gate with a default-constructed ToolGate instead of holding a
        // Python None.
        if (gate.is_none()) {
          engine->set_tool_gate(ToolGate{});
          return;
        }
        // held spans the hold_py_owned call and is attached only after set_tool_gate has taken the
        // new gate; if set_tool_gate throws, attach_to is never reached.
        HeldObjects held;
        engine->set_tool_gate(python_tool_gate(hold_py_owned(std::move(gate))));
        held.attach_to(engine);
      },
      py::arg("gate"), kSetToolGateDoc);
}

}  // namespace quillmar::pybind
