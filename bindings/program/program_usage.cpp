/*
 * Exposes a program's usage counters to Python as six read-only fields, from wall-clock
 * milliseconds and model tokens to core steps and peak concurrency; Python cannot assign them.
 */
#include "program/program_bindings.hpp"

namespace quillmar::pybind {

void bind_program_usage(py::module_& m) {
  using program::ProgramUsage;
  py::class_<ProgramUsage>(m, "ProgramUsage")
      .def_readonly("wall_time_ms", &ProgramUsage::wall_time_ms)
      .def_readonly("model_tokens", &ProgramUsage::model_tokens)
      .def_readonly("monetary_microunits", &ProgramUsage::monetary_microunits)
      .def_readonly("program_operations", &ProgramUsage::program_operations)
      .def_readonly("core_steps", &ProgramUsage::core_steps)
      .def_readonly("peak_concurrency", &ProgramUsage::peak_concurrency);
}

}  // namespace quillmar::pybind
