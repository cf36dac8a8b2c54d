/*
 * Registers all thirteen program bindings on the module, one bind call for each file.
 */
#include "program/program_bindings.hpp"

namespace quillmar::pybind {

void init_programs(py::module_& m) {
  bind_capability_manifest(m);
  bind_program_enums(m);
  bind_program_run_budget(m);
  bind_program_usage(m);
  bind_program_source(m);
  bind_program_registry_snapshot(m);
  bind_program_registry_builder(m);
  bind_program_bundle(m);
  bind_program_compiler(m);
  bind_program_version(m);
  bind_program_result(m);
  bind_program_handle(m);
  // Bound after the compiler, so its newer Runs-stage exit hook runs before the one that ends the
  // script workers.
  bind_local_program_host(m);
}

}  // namespace quillmar::pybind
