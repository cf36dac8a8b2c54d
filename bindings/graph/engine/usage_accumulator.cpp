/*
 * Exposes UsageAccumulator to Python, held by shared_ptr so one accumulator can be passed to
 * several runs' configurations and keep counting across them.
 */
#include "common.hpp"
#include "graph/engine/graph_bindings.hpp"
#include "quillmar_core/usage.hpp"

namespace quillmar::pybind {

void bind_usage_accumulator(py::module_& m) {
  py::class_<UsageAccumulator, std::shared_ptr<UsageAccumulator>>(
      m, "UsageAccumulator",
      "Running token total. Pass to RunConfig.usage to accumulate across runs; read RunResult.usage for a single "
      "run's cost.")
      .def(py::init<>())
      .def("snapshot", &UsageAccumulator::snapshot, "Current totals as a ChatCompletion.Usage.")
      .def("__repr__", [](const UsageAccumulator& usage) {
        // The repr takes a fresh snapshot, so it shows total_tokens as of the moment it is called.
        return "<UsageAccumulator total=" + std::to_string(usage.snapshot().total_tokens) + ">";
      });
}

}  // namespace quillmar::pybind
