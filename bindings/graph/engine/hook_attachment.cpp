#include "common.hpp"
#include "graph/engine/graph_engine_methods.hpp"
#include "module/keep_alive.hpp"
#include "quillmar_core/hooks/hook_runtime.hpp"

namespace quillmar::pybind {

void bind_set_hook_runtime(GraphEngineClass& cls) {
  cls.def(
      "set_hook_runtime",
      [](py::object self, std::shared_ptr<HookRuntime> runtime) {
        // The engine object keeps every runtime it was given alive until it dies; giving the same
        // runtime again adds no second link.
        if (runtime) keep_alive_once(self, py::cast(runtime));
        self.cast<graph::GraphEngine&>().set_hook_runtime(std::move(runtime));
      },
      py::arg("runtime"), "Install the host-owned mandatory lifecycle Hook runtime. Pass None to clear it.");
}

}  // namespace quillmar::pybind
