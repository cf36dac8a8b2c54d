/*
 * Registers the store, store item, validation types and graph-definition functions on one module,
 * and publishes the topology schema version as TOPOLOGY_SCHEMA_VERSION.
 */
#include "common.hpp"
#include "module/registration.hpp"
#include "quillmar_core/graph/graph_compiler.hpp"
#include "store/store_bindings.hpp"

namespace quillmar::pybind {

void init_store(py::module_& m) {
  m.attr("TOPOLOGY_SCHEMA_VERSION") = py::int_(graph::kTopologyVersion);
  bind_store_item(m);
  bind_store(m);
  // Store must already be registered here, because InMemoryStore names it as its base class.
  bind_in_memory_store(m);
  bind_diagnostic(m);
  bind_validation_report(m);
  bind_validate(m);
  bind_upgrade_topology(m);
}

}  // namespace quillmar::pybind
