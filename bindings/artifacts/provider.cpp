#include <memory>

#include "artifacts/artifacts_bindings.hpp"
#include "module/signal_watch.hpp"
#include "quillmar_core/linked_cancel_token.hpp"
#include "quillmar_core/artifacts/artifact_provider.hpp"

namespace quillmar::pybind {

void bind_artifact_provider(py::module_& m) {
  py::class_<ArtifactProvider, std::shared_ptr<ArtifactProvider>>(
      m, "ArtifactProvider",
      "The engine's async-native artifact-provider interface. Concrete provider adapters own transport; this binding "
      "exposes their synchronous bridge when supplied by another Quillmar component.")
      .def("get_name", &ArtifactProvider::get_name)
      .def(
          "execute",
          [](ArtifactProvider& self, const ArtifactRequest& request) {
            // The engine works on its own copy; only the cancel token stays shared with the caller's
            // request, joined by the call's watch.
            ArtifactRequest copy = request;
            SignalWatch watch;
            LinkedCancelToken stop({copy.cancel_token, watch.stop_token()});
            copy.cancel_token = stop.token();
            return wait_for_engine_elsewhere(watch, [&] { return self.execute(std::move(copy), {}); });
          },
          py::arg("request"));
}

}  // namespace quillmar::pybind
