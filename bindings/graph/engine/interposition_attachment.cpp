/*
 * Adds set_runtime_interposition to the GraphEngine Python class. A non-null controller's Python
 * object is first tied to the engine object through keep_alive_once, and the controller is then
 * handed to the engine. Passing None skips the keep-alive step and passes a null pointer on.
 */
#include "common.hpp"
#include "graph/engine/graph_engine_methods.hpp"
#include "module/keep_alive.hpp"
#include "quillmar_core/runtime_context/interposition_controller.hpp"

namespace quillmar::pybind {

void bind_set_runtime_interposition(GraphEngineClass& cls) {
  cls.def(
      "set_runtime_interposition",
      [](py::object self, std::shared_ptr<RuntimeInterpositionController> controller) {
        // Every controller the engine was given stays alive with the engine object.
        if (controller) keep_alive_once(self, py::cast(controller));
        // The shared pointer is moved only after py::cast above has used it, so the cast still
        // sees a live controller.
        self.cast<graph::GraphEngine&>().set_runtime_interposition(std::move(controller));
      },
      py::arg("controller"),
      "Opt into epoch-assembled, receipt-journaled dispatch for built-in LLMCallNode instances. Pass None to retain "
      "direct provider behavior.");
}

}  // namespace quillmar::pybind
