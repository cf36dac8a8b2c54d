/*
 * Binds ArtifactEvent so that Python reads its optional artifact as a view into the event, not as
 * a copy. Kind is an enum property and data is a JSON property.
 */
#include <optional>

#include "artifacts/artifacts_bindings.hpp"
#include "module/json_property.hpp"

namespace quillmar::pybind {

void bind_artifact_event(py::module_& m) {
  py::class_<ArtifactEvent> event(m, "ArtifactEvent", "One ordered streaming artifact event.");
  event.def(py::init<>());
  def_enum_property(event, "kind", &ArtifactEvent::kind);
  event.def_readwrite("operation_id", &ArtifactEvent::operation_id)
      .def_readwrite("sequence", &ArtifactEvent::sequence)
      .def_property(
          "artifact",
          [](py::object self) -> py::object {
            auto& held = self.cast<ArtifactEvent&>().artifact;
            if (!held) return py::none();
            // reference_internal keeps the event alive for as long as Python holds the returned
            // Artifact.
            return py::cast(&*held, py::return_value_policy::reference_internal, self);
          },
          [](ArtifactEvent& self, const Artifact* value) {
            std::optional<Artifact> replacement;
            if (value) replacement = *value;
            // The replacement is copied before the old artifact's views are detached, so assigning
            // a view of the event's own artifact still copies live data. Passing None clears it.
            detach_views_inside(self.artifact);
            self.artifact = std::move(replacement);
          });
  def_json_property(event, "data", &ArtifactEvent::data);
}

}  // namespace quillmar::pybind
