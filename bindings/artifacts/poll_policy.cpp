/*
 * Binds ArtifactPollPolicy, which Python sees with its chrono interval as a whole number of
 * milliseconds in both the constructor and the interval_ms property.
 */
#include <chrono>

#include "artifacts/artifacts_bindings.hpp"

namespace quillmar::pybind {

void bind_artifact_poll_policy(py::module_& m) {
  py::class_<ArtifactPollPolicy>(m, "ArtifactPollPolicy", "Bounded polling policy for one long-running artifact request.")
      .def(py::init<>())
      .def(py::init([](std::uint32_t max_attempts, std::int64_t interval_ms) {
             ArtifactPollPolicy policy;
             policy.max_attempts = max_attempts;
             // Zero and negative values are stored as given, since nothing here limits them.
             policy.interval = std::chrono::milliseconds(interval_ms);
             return policy;
           }),
           py::arg("max_attempts") = 60, py::arg("interval_ms") = 1000)
      .def_readwrite("max_attempts", &ArtifactPollPolicy::max_attempts)
      .def_property(
          "interval_ms", [](const ArtifactPollPolicy& policy) { return std::int64_t{policy.interval.count()}; },
          [](ArtifactPollPolicy& policy, std::int64_t interval_ms) {
            policy.interval = std::chrono::milliseconds(interval_ms);
          });
}

}  // namespace quillmar::pybind
