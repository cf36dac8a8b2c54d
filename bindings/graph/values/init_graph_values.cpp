/*
 * Registers every graph value binding on one module and exposes the engine's start and end node
 * names as module constants.
 */
#include "common.hpp"
#include "graph/values/graph_values.hpp"
#include "quillmar_core/graph/compiled_graph.hpp"

namespace quillmar::pybind {

void init_graph_values(py::module_& m) {
  bind_node_context(m);
  bind_channel_write(m);
  bind_send(m);
  bind_command(m);
  bind_stream_mode(m);
  bind_graph_event(m);
  m.attr("START_NODE") = graph::kStartNode;
  m.attr("END_NODE") = graph::kEndNode;
}

}  // namespace quillmar::pybind
