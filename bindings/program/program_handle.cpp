#include "program/program_bindings.hpp"

namespace quillmar::pybind {

void bind_program_handle(py::module_&) {}

}  // namespace quillmar::pybind
