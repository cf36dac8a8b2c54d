/*
 * Creates protocol submodules that Python can import by dotted name, because each one is entered
 * into sys.modules under its __name__.
 */
#include "protocols/submodule.hpp"

namespace quillmar::pybind {

py::module_ make_protocol_submodule(py::module_& parent, const char* name, const char* doc) {
  py::module_ sub = parent.def_submodule(name, doc);
  py::module_::import("sys").attr("modules")[sub.attr("__name__")] = sub;
  if (py::hasattr(parent, "__file__")) sub.attr("__file__") = parent.attr("__file__");
  return sub;
}

}  // namespace quillmar::pybind
