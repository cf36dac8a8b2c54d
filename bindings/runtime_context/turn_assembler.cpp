/*
 * Exposes the runtime turn assembler to Python. It is built over a context store with either skill
 * ids and a token limit, or a full requirements object. Its assemble call turns one completion
 * request into the params to send and a receipt of how they were assembled.
 */
#include "module/held_objects.hpp"
#include "quillmar_core/runtime_context/turn_assembler.hpp"
#include "runtime_context/runtime_context_bindings.hpp"

namespace quillmar::pybind {
namespace {

// The assembler holds its store by reference; the Python object keeps the store's alive.
ContextStore& required_store(const std::shared_ptr<ContextStore>& store) {
  // A None store arrives as a null shared_ptr, which would otherwise be dereferenced; here it
  // becomes a TypeError before any assembler is built.
  if (!store) throw py::type_error("RuntimeTurnAssembler needs a ContextStore, not None");
  return *store;
}

}  // namespace

void bind_runtime_turn_assembler(py::module_& m) {
  py::class_<RuntimeTurnAssembler>(m, "RuntimeTurnAssembler", collected_by_gc())
      .def(py::init([](const std::shared_ptr<ContextStore>& store, std::vector<std::string> skills,
                       std::uint64_t max_input_tokens) {
             // Both constructors use keep_alive<1, 2>, which ties the store's Python object to the
             // assembler so the stored reference stays valid.
             return std::make_unique<RuntimeTurnAssembler>(required_store(store), std::move(skills), max_input_tokens);
           }),
           py::keep_alive<1, 2>(), py::arg("store"), py::arg("static_required_skill_artifact_ids") = std::vector<std::string>{},
           py::arg("max_input_tokens") = 0)
      .def(py::init([](const std::shared_ptr<ContextStore>& store, std::uint64_t max_input_tokens,
                       const RuntimeContextRequirements& requirements) {
             return std::make_unique<RuntimeTurnAssembler>(required_store(store), max_input_tokens, requirements);
           }),
           py::keep_alive<1, 2>(), py::arg("store"), py::arg("max_input_tokens"), py::arg("requirements").none(false))
      .def(
          "assemble",
          [](const RuntimeTurnAssembler& assembler, std::string owner_id, const ContextEpoch& epoch,
             const CompletionParams& params, bool stream) {
            // No on_chunk is taken from Python, so an empty callback is passed even when stream is
            // true; stream only selects the streamed or the collected request form.
            RuntimeTurn turn = assembler.assemble(std::move(owner_id), epoch, make_completion_request(params, stream, {}));
            // Both values are copied out of turn before it is destroyed, giving Python independent
            // objects.
            return py::make_tuple(CompletionParams(turn.request.params()), ContextAssemblyReceipt(turn.receipt));
          },
          py::arg("owner_id"), py::arg("epoch").none(false), py::arg("params").none(false), py::arg("stream") = false)
      .def_static("estimate_input_tokens",
                  [](const CompletionParams& params) { return RuntimeTurnAssembler::estimate_input_tokens(params); });
}

}  // namespace quillmar::pybind
