/*
 * Exposes graph::RunResult to Python as read-only. output and interrupt_value are converted from
 * JSON on each access, and max_steps_exhausted is worked out from a flag inside output rather than
 * stored as a field.
 */
#include "common.hpp"
#include "graph/engine/graph_bindings.hpp"
#include "quillmar_core/graph/run_result.hpp"

namespace quillmar::pybind {

using graph::RunResult;

namespace {

// Whether the engine reported the step limit in output["_quillmar"]["max_steps_exhausted"]. Only a
// JSON true counts; anything else reads as false and never raises.
bool max_steps_exhausted(const json& output) {
  // json_member is applied twice to reach the nested flag; output {"_quillmar":
  // {"max_steps_exhausted": true}} gives true, while the string "true" or a missing _quillmar key
  // gives false.
  const json& flag = json_member(json_member(output, "_quillmar"), "max_steps_exhausted");
  return flag.is_boolean() && flag.get<bool>();
}

}  // namespace

void bind_run_result(py::module_& m) {
  py::class_<RunResult>(m, "RunResult",
                        "Run completion record: serialized final state, interrupt info, checkpoint id, and execution "
                        "trace.")
      .def(py::init<>())
      .def_property_readonly("output", [](const RunResult& r) { return json_to_py(r.output); })
      .def_property_readonly(
          "max_steps_exhausted", [](const RunResult& r) { return max_steps_exhausted(r.output); },
          "True when max_steps stopped execution while runnable work remained.")
      .def_readonly("interrupted", &RunResult::interrupted)
      .def_readonly("interrupt_node", &RunResult::interrupt_node)
      .def_property_readonly("interrupt_value", [](const RunResult& r) { return json_to_py(r.interrupt_value); })
      .def_readonly("checkpoint_id", &RunResult::checkpoint_id)
      .def_property_readonly("execution_trace", [](const RunResult& r) { return r.execution_trace; })
      .def_readonly("usage", &RunResult::usage,
                    "Token usage for the whole run, subgraphs included (issue #88). Zero when the graph made no LLM "
                    "calls.");
}

}  // namespace quillmar::pybind
