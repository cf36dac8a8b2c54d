/*
 * Binds ArtifactOperation, with status as an enum property, output as JSON and artifacts as a list
 * of element views built with the Python operation object. The terminal, succeeded and failed
 * methods are forwarded to the record's own methods.
 */
#include <vector>

#include "artifacts/artifacts_bindings.hpp"
#include "module/json_property.hpp"

namespace quillmar::pybind {

void bind_artifact_operation(py::module_& m) {
  py::class_<ArtifactOperation> operation(m, "ArtifactOperation",
                                          "Latest or terminal result of a generated-artifact operation.");
  operation.def(py::init<>()).def_readwrite("id", &ArtifactOperation::id);
  def_enum_property(operation, "status", &ArtifactOperation::status);
  operation.def_property(
      "artifacts", [](py::object self) { return element_views(self.cast<ArtifactOperation&>().artifacts, self); },
      [](ArtifactOperation& self, std::vector<Artifact> artifacts) {
        // The setter receives the list as Artifact copies and hands it to replace_elements instead
        // of assigning the vector directly, so the live-view rules for the old elements apply.
        replace_elements(self.artifacts, std::move(artifacts));
      });
  def_json_property(operation, "output", &ArtifactOperation::output);
  operation.def_readwrite("error_code", &ArtifactOperation::error_code)
      .def_readwrite("error_message", &ArtifactOperation::error_message)
      .def("terminal", &ArtifactOperation::terminal)
      .def("succeeded", &ArtifactOperation::succeeded)
      .def("failed", &ArtifactOperation::failed);
}

}  // namespace quillmar::pybind
