#include "program/program_bindings.hpp"

namespace quillmar::pybind {

void bind_local_program_host(py::module_&) {}

}  // namespace quillmar::pybind
