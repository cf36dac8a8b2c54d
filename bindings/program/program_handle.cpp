/*
 * Exposes a program handle to Python: three read-only identity properties plus cancel, wait and
 * try_result.
 */
#include "module/signal_watch.hpp"
#include "program/program_bindings.hpp"
#include "quillmar_program/runtime.hpp"

namespace quillmar::pybind {

void bind_program_handle(py::module_& m) {
  using program::ProgramHandle;
  py::class_<ProgramHandle>(m, "ProgramHandle")
      .def_property_readonly("run_id", &ProgramHandle::run_id)
      .def_property_readonly("program_version_id", &ProgramHandle::program_version_id)
      .def_property_readonly("attempt", &ProgramHandle::attempt)
      .def("cancel", &ProgramHandle::cancel)
      .def("wait", [](const ProgramHandle& handle) { return wait_for_engine([&] { return handle.wait(); }); })
      .def("try_result", &ProgramHandle::try_result);
}

}  // namespace quillmar::pybind
