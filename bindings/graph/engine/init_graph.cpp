/*
 * Registers the node execution error translator, then calls each bind_ function in turn to add the
 * graph engine's classes, enums, registries and engine methods to the Python module m.
 */
#include "common.hpp"
#include "graph/engine/async_runs.hpp"
#include "graph/engine/durable_stores/durable_checkpoint_stores.hpp"
#include "graph/engine/graph_bindings.hpp"

namespace quillmar::pybind {

void init_graph(py::module_& m) {
  register_node_execution_error_translator();
  bind_export_schema(m);
  bind_future_completion(m);
  bind_retry_policy(m);
  bind_cache_scope(m);
  bind_run_metadata(m);
  bind_usage_accumulator(m);
  bind_run_config(m);
  bind_tool_gate(m);
  bind_run_result(m);
  bind_checkpoint_records(m);
  bind_checkpoint_stores(m);
  bind_durable_checkpoint_stores(m);
  bind_tool_policies(m);
  bind_graph_engine(m);
  bind_registries(m);
}

}  // namespace quillmar::pybind
