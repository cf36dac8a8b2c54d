/*
 * Gives Python the program layer's JavaScript authoring capability manifest, converted from JSON
 * to Python objects.
 */
#include "program/program_bindings.hpp"

namespace quillmar::pybind {

void bind_capability_manifest(py::module_& m) {
  m.def(
      "javascript_authoring_capability_manifest",
      []() { return json_to_py(program::javascript_authoring_capability_manifest()); },
      "Return the installed QuickJS graph-builder and command vocabulary.");
}

}  // namespace quillmar::pybind
