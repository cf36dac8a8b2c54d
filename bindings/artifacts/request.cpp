/*
 * Binds ArtifactRequest with a JSON input, an enum mode, a poll policy returned by reference into
 * the request, and a shared cancel token. The keyword constructor fills a fresh record field by
 * field. The cancel token can be set only through its property, not through the constructor.
 */
#include <chrono>
#include <memory>

#include "artifacts/artifacts_bindings.hpp"
#include "module/json_property.hpp"

namespace quillmar::pybind {

void bind_artifact_request(py::module_& m) {
  using graph::CancelToken;
  // Built once at bind time and converted into the Python default of the poll argument, so
  // ArtifactPollPolicy must already be registered. The repr string passed with it is what the
  // signature shows.
  ArtifactPollPolicy default_poll;
  default_poll.max_attempts = 60;
  default_poll.interval = std::chrono::milliseconds(1000);

  py::class_<ArtifactRequest> request(
      m, "ArtifactRequest", "Owned request envelope for a one-shot, streaming, or long-running artifact operation.");
  request.def(py::init<>())
      .def(py::init([](std::string operation, py::object input, ArtifactExecutionMode mode,
                       std::string idempotency_key, const ArtifactPollPolicy& poll) {
             ArtifactRequest record;
             record.operation = std::move(operation);
             // The default empty dict is converted like any other input, and nesting past the
             // depth limit raises RecursionError.
             record.input = py_to_json(input);
             record.mode = mode;
             record.idempotency_key = std::move(idempotency_key);
             // The policy is copied, so later edits to the argument object do not reach the
             // request.
             record.poll = poll;
             return record;
           }),
           py::arg("operation") = "", py::arg("input") = py::dict(), py::arg("mode") = ArtifactExecutionMode::OneShot,
           py::arg("idempotency_key") = "", py::arg_v("poll", default_poll, "ArtifactPollPolicy(max_attempts=60, interval_ms=1000)"))
      .def_readwrite("operation", &ArtifactRequest::operation);
  def_json_property(request, "input", &ArtifactRequest::input);
  request.def_readwrite("idempotency_key", &ArtifactRequest::idempotency_key);
  def_enum_property(request, "mode", &ArtifactRequest::mode);
  // The policy holds no storage of its own, so assigning over it leaves views of it valid.
  request
      .def_property(
          "poll", [](ArtifactRequest& self) -> ArtifactPollPolicy& { return self.poll; },
          [](ArtifactRequest& self, const ArtifactPollPolicy& poll) { self.poll = poll; })
      .def_property(
          "cancel_token", [](const ArtifactRequest& self) { return self.cancel_token; },
          [](ArtifactRequest& self, std::shared_ptr<CancelToken> token) { self.cancel_token = std::move(token); });
}

}  // namespace quillmar::pybind
