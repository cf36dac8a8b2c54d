/*
 * Exposes the runtime interposition controller to Python as a shared, garbage-collected object. It
 * holds a provider and two stores, can be activated for an owner and epoch, and forwards
 * completion calls to the engine.
 */
#include "llm/llm.hpp"
#include "module/held_objects.hpp"
#include "module/signal_watch.hpp"
#include "module/keep_alive.hpp"
#include "quillmar_core/hooks/hook_runtime.hpp"
#include "quillmar_core/runtime_context/interposition_controller.hpp"
#include "runtime_context/runtime_context_bindings.hpp"

namespace quillmar::pybind {

void bind_runtime_interposition_controller(py::module_& m) {
  using Controller = RuntimeInterpositionController;
  py::class_<Controller, std::shared_ptr<Controller>> cls(m, "RuntimeInterpositionController", collected_by_gc());
  // keep_alive<1, 2..4> ties the provider, context store and dispatch store to the controller
  // object, so those Python objects outlive it. max_input_tokens defaults to 0 and the skill id
  // list to empty.
  cls.def(py::init<std::shared_ptr<Provider>, std::shared_ptr<ContextStore>, std::shared_ptr<ProviderDispatchReceiptStore>,
                    std::string, std::uint64_t, std::vector<std::string>>(),
           py::keep_alive<1, 2>(), py::keep_alive<1, 3>(), py::keep_alive<1, 4>(), py::arg("provider"),
           py::arg("context_store"), py::arg("dispatch_store"), py::arg("provider_binding_identity"),
           py::arg("max_input_tokens") = 0, py::arg("static_required_skill_artifact_ids") = std::vector<std::string>{});
  def_activation(cls);
  cls.def(
          "set_hook_runtime",
          [](py::object self, std::shared_ptr<HookRuntime> runtime) {
            // Every runtime ever set stays alive with the controller; the same one twice links once.
            if (runtime) keep_alive_once(self, py::cast(runtime));
            // The keep-alive link is made before the runtime is moved into the controller; a None
            // runtime is passed on with no link.
            self.cast<Controller&>().set_hook_runtime(std::move(runtime));
          },
          py::arg("runtime"))
      .def(
          "invoke",
          [](Controller& controller, const CompletionParams& params, py::object on_chunk) {
            // params is copied because invoke takes it by move, while the Python caller keeps its
            // own object.
            CompletionParams copy = params;
            // on_chunk defaults to None and is wrapped here whatever its value.
            ChunkCallback callback = python_chunk_callback(std::move(on_chunk));
            // copy and callback are captured by reference and moved into invoke inside
            // wait_for_engine.
            return wait_for_engine([&] { return controller.invoke(std::move(copy), std::move(callback)); });
          },
          py::arg("params").none(false), py::arg("on_chunk") = py::none());
}

}  // namespace quillmar::pybind
