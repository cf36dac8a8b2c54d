#include "quillmar_core/graph/compiled_graph.hpp"

namespace quillmar::graph {

const NodeSpec* CompiledGraph::find_node(const std::string& name) const {
  for (const auto& node : nodes)
    if (node.name == name) return &node;
  return nullptr;
}

const ChannelSpec* CompiledGraph::find_channel(const std::string& name) const {
  for (const auto& channel : channels)
    if (channel.name == name) return &channel;
  return nullptr;
}

}  // namespace quillmar::graph
