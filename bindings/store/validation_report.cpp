/*
 * Exposes ValidationReport to Python with two ways to reach its diagnostics. The diagnostics
 * property hands out views bound to the report, while errors and warnings hand out independent
 * copies of the records the report points to. Truthiness is the inverse of has_errors, so a report
 * holding only warnings is true.
 */
#include "common.hpp"
#include "quillmar_core/graph/graph_validator.hpp"
#include "store/store_bindings.hpp"

namespace quillmar::pybind {

using graph::Diagnostic;
using graph::ValidationReport;

namespace {

// Independent copies of the records the report points to.
py::list copies(const std::vector<const Diagnostic*>& records) {
  py::list out;
  // Each pointed-to record is copied into its own Python object, so the list stays usable after
  // the report is gone.
  for (const Diagnostic* record : records) out.append(py::cast(Diagnostic(*record)));
  return out;
}

}  // namespace

void bind_validation_report(py::module_& m) {
  py::class_<ValidationReport>(
      m, "ValidationReport",
      "What the validator found. Errors will make compile() throw; warnings will not, and are worth reading anyway.")
      .def("has_errors", &ValidationReport::has_errors)
      .def_property_readonly("diagnostics",
                             [](py::object self) {
                               // Views of the report's own records; each keeps the report alive.
                               auto& report = self.cast<ValidationReport&>();
                               py::list out;
                               for (Diagnostic& record : report.diagnostics)
                                 out.append(py::cast(&record, py::return_value_policy::reference_internal, self));
                               return out;
                             })
      .def(
          "errors", [](const ValidationReport& report) { return copies(report.errors()); },
          "The diagnostics that are errors.")
      .def("warnings", [](const ValidationReport& report) { return copies(report.warnings()); })
      .def("summary", &ValidationReport::summary, "Every diagnostic, as one block of text.")
      .def(
          "__bool__", [](const ValidationReport& report) { return !report.has_errors(); },
          "True when the graph is clean, so ``if not validate(defn): ...`` reads the way you would say it.");
}

}  // namespace quillmar::pybind
