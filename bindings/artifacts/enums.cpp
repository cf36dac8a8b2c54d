/*
 * Registers the three artifact enumerations as Python enum types, each member named as its C++
 * enumerator. pybind11 converts default arguments when they are defined, so these must be
 * registered before any binding that uses them as defaults.
 */
#include "artifacts/artifacts_bindings.hpp"

namespace quillmar::pybind {

void bind_artifact_enums(py::module_& m) {
  // The type of ArtifactRequest.mode, where OneShot is the request constructor's default.
  py::enum_<ArtifactExecutionMode>(m, "ArtifactExecutionMode", "How a generated-artifact provider delivers its result.")
      .value("OneShot", ArtifactExecutionMode::OneShot)
      .value("Stream", ArtifactExecutionMode::Stream)
      .value("LongRunning", ArtifactExecutionMode::LongRunning);
  // The type of ArtifactOperation.status, read and written through def_enum_property.
  py::enum_<ArtifactOperationStatus>(m, "ArtifactOperationStatus",
                                     "Provider-neutral lifecycle state of a generated-artifact operation.")
      .value("Queued", ArtifactOperationStatus::Queued)
      .value("Running", ArtifactOperationStatus::Running)
      .value("Succeeded", ArtifactOperationStatus::Succeeded)
      .value("Failed", ArtifactOperationStatus::Failed)
      .value("Cancelled", ArtifactOperationStatus::Cancelled)
      .value("TimedOut", ArtifactOperationStatus::TimedOut);
  // The type of ArtifactEvent.kind.
  py::enum_<ArtifactEventKind>(m, "ArtifactEventKind", "Incremental event kind emitted by a streaming artifact provider.")
      .value("Progress", ArtifactEventKind::Progress)
      .value("Artifact", ArtifactEventKind::Artifact)
      .value("State", ArtifactEventKind::State);
}

}  // namespace quillmar::pybind
