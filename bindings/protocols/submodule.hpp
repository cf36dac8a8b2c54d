#pragma once
// Creation of the protocol submodules (mcp, a2a).
#include "common.hpp"

namespace quillmar::pybind {

// A new submodule `name` of `parent`, entered in sys.modules, with the parent's __file__.
py::module_ make_protocol_submodule(py::module_& parent, const char* name, const char* doc);

}  // namespace quillmar::pybind
