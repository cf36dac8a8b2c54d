/*
 * Binds the engine's CancelToken with shared_ptr ownership, so a token made in Python can be held
 * both by the caller and by the run configuration that carries it.
 */
#include "common.hpp"
#include "graph/node/node_api.hpp"
#include "quillmar_core/cancel_token.hpp"

namespace quillmar::pybind {

using graph::CancelToken;

void bind_cancel_token(py::module_& m) {
  // Only the default constructor is bound, and both methods bind the engine members as they are.
  py::class_<CancelToken, std::shared_ptr<CancelToken>>(
      m, "CancelToken",
      "Cooperative cancel handle for an in-flight run. Attach one to ``RunConfig.cancel_token`` and call "
      "``cancel()`` from any thread to stop the run at its next cancellation point. Nodes read "
      "``input.ctx.cancel_token`` and poll ``is_cancelled()`` inside loops of their own.")
      .def(py::init<>())
      .def("is_cancelled", &CancelToken::is_cancelled, "Lock-free polling read of the cancel flag.")
      .def("cancel", &CancelToken::cancel, "Request cancellation. Thread-safe, idempotent.");
}

}  // namespace quillmar::pybind
