/*
 * Registers the artifact types, with the enums first and each type before any binding that uses it
 * as a default.
 */
#include "artifacts/artifacts_bindings.hpp"

namespace quillmar::pybind {

void init_artifacts(py::module_& m) {
  bind_artifact_enums(m);
  bind_artifact(m);
  bind_artifact_event(m);
  bind_artifact_poll_policy(m);
  bind_artifact_request(m);
  bind_artifact_operation(m);
  bind_artifact_provider(m);
}

}  // namespace quillmar::pybind
