#include "llm/llm.hpp"
#include "module/held_objects.hpp"
#include "module/signal_watch.hpp"
#include "quillmar_core/runtime_context/controlled_provider.hpp"
#include "runtime_context/runtime_context_bindings.hpp"

namespace quillmar::pybind {

void bind_controlled_provider(py::module_& m) {
  py::class_<ControlledProvider>(m, "ControlledProvider", collected_by_gc())
      .def(py::init<std::shared_ptr<Provider>, std::shared_ptr<ProviderDispatchReceiptStore>, std::string>(),
           py::keep_alive<1, 2>(), py::keep_alive<1, 3>(), py::arg("provider"), py::arg("receipts"),
           py::arg("provider_binding_identity"))
      .def(
          "dispatch",
          [](ControlledProvider& controlled, std::string dispatch_id, const ContextAssemblyReceipt& assembly,
             const CompletionParams& params, bool stream, py::object on_chunk) {
            // Copies are taken under the lock; the provider, the stores and on_chunk take it
            // themselves, and chunks reach on_chunk on this thread before dispatch returns.
            CompletionRequest request = make_completion_request(params, stream, python_chunk_callback(std::move(on_chunk)));
            return wait_for_engine(
                [&] { return controlled.dispatch(std::move(dispatch_id), assembly, std::move(request)); });
          },
          py::arg("dispatch_id"), py::arg("assembly").none(false), py::arg("params").none(false),
          py::arg("stream") = false, py::arg("on_chunk") = py::none());
}

}  // namespace quillmar::pybind
