/*
 * Exposes the engine's per-run context to Python as a read-only RunContext class wrapping a
 * LentRunContext. Each property reads one field of the lent context through get() at access time,
 * so values such as step reflect the engine's latest update. Absent optional fields (deadline,
 * store, resume value) surface as None, and the deadline is turned into whole remaining
 * milliseconds by the helper below.
 */
#include <chrono>

#include "common.hpp"
#include "graph/node/node_api.hpp"
#include "quillmar_core/graph/run_context.hpp"

namespace quillmar::pybind {

using graph::RunContext;

namespace {

// Gives None when the run has no deadline, else the whole milliseconds left on the steady clock,
// never negative; e.g. 2,700,000 ns left gives 2, and a deadline passed by any amount gives 0.
py::object deadline_remaining_ms(const RunContext& ctx) {
  if (!ctx.deadline) return py::none();
  using std::chrono::nanoseconds;
  // Subtracting now from the deadline can go negative once the deadline has passed; the nanosecond
  // cast makes the millisecond division below a plain integer step.
  const auto left = std::chrono::duration_cast<nanoseconds>(*ctx.deadline - std::chrono::steady_clock::now());
  const auto ms = left.count() / 1'000'000;  // truncates toward zero
  // Clamps both a passed deadline and a sub-millisecond remainder to 0, so callers can test for 0
  // without handling negatives.
  return py::int_(ms > 0 ? ms : 0);
}

}  // namespace

// No constructor is bound, so Python cannot create a RunContext itself and only sees instances the
// bindings hand to node code.
void bind_run_context(py::module_& m) {
  using R = const LentRunContext&;
  py::class_<LentRunContext>(m, "RunContext",
                             "Per-run dispatch metadata threaded by the engine. New nodes read this from "
                             "``input.ctx`` inside their ``run(input)`` override. Read-only \xE2\x80\x94 the engine "
                             "constructs and owns it.")
      .def_property_readonly(
          "cancel_token", [](R c) { return c.get().given_cancel_token; },
          "The active CancelToken for this run, or None when the caller didn't opt in. Long-running nodes poll "
          "``is_cancelled()`` on it and stop early once it is set.")
      .def_property_readonly(
          "step", [](R c) { return c.get().step; },
          "Current super-step index, updated by the engine at the top of each super-step iteration.")
      .def_property_readonly(
          "thread_id", [](R c) { return c.get().thread_id; }, "Mirrors ``RunConfig.thread_id``.")
      .def_property_readonly(
          "run_id", [](R c) { return c.get().run_id; }, "Durable Program run identity supplied through RunMetadata.")
      .def_property_readonly(
          "trace_id", [](R c) { return c.get().trace_id; }, "Trace correlator supplied through RunMetadata.")
      .def_property_readonly("model_token_budget", [](R c) { return c.get().model_token_budget; })
      .def_property_readonly("budget_cancel_token", [](R c) { return c.get().budget_cancel_token; })
      .def_property_readonly("has_deadline", [](R c) { return c.get().deadline.has_value(); })
      .def_property_readonly("deadline_remaining_ms", [](R c) { return deadline_remaining_ms(c.get()); })
      .def_property_readonly(
          "stream_mode", [](R c) { return static_cast<unsigned>(c.get().stream_mode); },
          "Mirrors ``RunConfig.stream_mode`` as the underlying flag bits.")
      .def_property_readonly(
          "store",
          [](R c) -> py::object {
            // An empty store pointer maps to None, so Python sees None rather than a cast of an
            // empty handle.
            const auto& store = c.get().store;
            return store ? py::cast(store) : py::none();
          },
          "The engine's Store, or None when none was installed. This is how a node body remembers something "
          "across conversations (issue #97):\n\n    seen = input.ctx.store.get([\"users\", uid], \"prefs\")")
      .def_property_readonly(
          "resume_value",
          [](R c) -> py::object {
            // The stored JSON is converted on every read, so each access yields a new Python
            // object and mutating it does not change the context.
            const auto& value = c.get().resume_value;
            return value ? json_to_py(*value) : py::none();
          },
          "The value passed to ``engine.resume(thread_id, value)`` \xE2\x80\x94 the human's answer to a NodeInterrupt. "
          "``None`` on a fresh run, so a node can tell \"nobody has answered yet\" from \"the answer was no\" "
          "(issue #94).");
}

}  // namespace quillmar::pybind
