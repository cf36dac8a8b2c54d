/*
 * Exposes validator diagnostics to Python as read-only objects. Code, severity, path and message
 * are plain strings, and the witness is converted from JSON on every read.
 */
#include "common.hpp"
#include "quillmar_core/graph/graph_validator.hpp"
#include "store/store_bindings.hpp"

namespace quillmar::pybind {

using graph::Diagnostic;

void bind_diagnostic(py::module_& m) {
  // No constructor is bound, so Python code cannot create a Diagnostic itself.
  py::class_<Diagnostic>(m, "Diagnostic", "One thing the validator found.")
      .def_property_readonly(
          "code", [](const Diagnostic& d) { return d.code; },
          "Catalog code, E3..E11 \xE2\x80\x94 see docs/dsl \xC2\xA7" "5.")
      .def_property_readonly(
          "severity", [](const Diagnostic& d) { return d.severity; }, "\"error\" | \"warning\"")
      .def_property_readonly(
          "path", [](const Diagnostic& d) { return d.path; }, "Where in the definition, JSON-path-ish.")
      .def_property_readonly(
          "message", [](const Diagnostic& d) { return d.message; }, "Human-readable and self-contained.")
      .def_property_readonly(
          "witness", [](const Diagnostic& d) { return json_to_py(d.witness); },
          "A machine-readable counterexample \xE2\x80\x94 the thing that is actually wrong, not a description of "
          "it.")
      .def("__repr__", [](const Diagnostic& d) {
        // Example: severity "error", code "E3", path "nodes.a" and message "x" give "<error E3
        // nodes.a: x>".
        return "<" + d.severity + " " + d.code + " " + d.path + ": " + d.message + ">";
      });
}

}  // namespace quillmar::pybind
