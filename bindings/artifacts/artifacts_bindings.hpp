#pragma once
// The binding functions of the generated-artifact types, called by init_artifacts in this order,
// and which members of the records Python may see as views.
#include "common.hpp"
#include "quillmar_core/artifacts/artifact.hpp"

namespace quillmar::pybind {

void bind_artifact_enums(py::module_& m);
void bind_artifact(py::module_& m);
void bind_artifact_event(py::module_& m);
void bind_artifact_poll_policy(py::module_& m);
void bind_artifact_request(py::module_& m);
void bind_artifact_operation(py::module_& m);
void bind_artifact_provider(py::module_& m);

namespace live_views {

template <>
struct Members<ArtifactEvent> {
  static void detach(ArtifactEvent& old, ArtifactEvent* copy) {
    live_views::detach(old.artifact, copy ? &copy->artifact : nullptr);
  }
  static void detach_inside(ArtifactEvent& event) { Members<std::optional<Artifact>>::detach_inside(event.artifact); }
};

template <>
struct Members<ArtifactRequest> {
  static void detach(ArtifactRequest& old, ArtifactRequest* copy) {
    live_views::detach(old.poll, copy ? &copy->poll : nullptr);
  }
  static void detach_inside(ArtifactRequest&) {}
};

template <>
struct Members<ArtifactOperation> {
  static void detach(ArtifactOperation& old, ArtifactOperation* copy) {
    live_views::detach(old.artifacts, copy ? &copy->artifacts : nullptr);
  }
  static void detach_inside(ArtifactOperation& operation) {
    Members<std::vector<Artifact>>::detach_inside(operation.artifacts);
  }
};

}  // namespace live_views

// An enumeration field read as a new member object and written from a member.
template <class Record, class Enum>
void def_enum_property(py::class_<Record>& cls, const char* name, Enum Record::*member) {
  cls.def_property(
      name, [member](const Record& record) { return record.*member; },
      [member](Record& record, Enum value) { record.*member = value; });
}

}  // namespace quillmar::pybind
