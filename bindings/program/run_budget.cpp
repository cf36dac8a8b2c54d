/*
 * Exposes the run budget to Python as a mutable value: the constructor takes no arguments and
 * returns RunBudget{}, and all nine limits, covering time, tokens, money, concurrency, operations,
 * steps, compiles and child runs, can be read and assigned directly.
 */
#include "program/program_bindings.hpp"

namespace quillmar::pybind {

void bind_program_run_budget(py::module_& m) {
  using program::RunBudget;
  py::class_<RunBudget>(m, "ProgramRunBudget")
      .def(py::init([]() { return RunBudget{}; }))
      .def_readwrite("wall_time_ms", &RunBudget::wall_time_ms)
      .def_readwrite("model_tokens", &RunBudget::model_tokens)
      .def_readwrite("monetary_microunits", &RunBudget::monetary_microunits)
      .def_readwrite("max_concurrency", &RunBudget::max_concurrency)
      .def_readwrite("max_program_operations", &RunBudget::max_program_operations)
      .def_readwrite("max_core_steps", &RunBudget::max_core_steps)
      .def_readwrite("max_dynamic_compiles", &RunBudget::max_dynamic_compiles)
      .def_readwrite("max_child_depth", &RunBudget::max_child_depth)
      .def_readwrite("max_total_children", &RunBudget::max_total_children);
}

}  // namespace quillmar::pybind
