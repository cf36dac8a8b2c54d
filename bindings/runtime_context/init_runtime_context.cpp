/*
 * Registers every runtime-context type and function on one Python module by calling each bind_
 * piece in a fixed order.
 */
#include "module/registration.hpp"
#include "runtime_context/runtime_context_bindings.hpp"

namespace quillmar::pybind {

// Enums and records come first, so their Python names are already registered when later classes
// use them as argument and return types.
void init_runtime_context(py::module_& m) {
  bind_runtime_context_enums(m);
  bind_history_record(m);
  bind_context_artifact(m);
  bind_context_epoch(m);
  bind_assembly_receipt(m);
  bind_context_store_values(m);
  bind_context_stores(m);
  bind_context_requirements(m);
  bind_transform_receipt(m);
  bind_context_budget_blocked(m);
  bind_runtime_turn_assembler(m);
  bind_dispatch_receipts(m);
  bind_dispatch_receipt_stores(m);
  bind_controlled_provider(m);
  bind_runtime_interposition_controller(m);
  bind_strict_runtime_profile(m);
}

}  // namespace quillmar::pybind
