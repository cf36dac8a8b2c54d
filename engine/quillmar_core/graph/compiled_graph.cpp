/*
 * Builds and queries a compiled graph's lookup index. build_index maps node and channel names to
 * their positions in the vectors, lists outgoing edge positions under each source, and counts each
 * edge's distinct sources. It also copies the interrupt lists into sets, and the find methods
 * resolve names through this index.
 */
#include "quillmar_core/graph/compiled_graph.hpp"

namespace quillmar::graph {

void CompiledGraph::build_index() {
  // Resets the index so that a rebuild leaves no stale entries behind.
  index = Index{};
  // emplace keeps the first position when two nodes share a name.
  for (std::size_t i = 0; i < nodes.size(); ++i) index.nodes.emplace(nodes[i].name, i);
  for (std::size_t i = 0; i < channels.size(); ++i) index.channels.emplace(channels[i].name, i);
  index.distinct_sources.reserve(edges.size());
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const EdgeSpec& edge = edges[i];
    if (edge.kind != EdgeSpec::Kind::Barrier) {  // leaves by its one source
      if (!edge.sources.empty()) index.edges_from[edge.sources[0]].push_back(i);
      index.distinct_sources.push_back(edge.sources.empty() ? 0 : 1);
      continue;
    }
    // A barrier's repeated sources count once. For example, sources {a, a, b} list the edge once
    // under a and once under b, with 2 distinct sources.
    std::unordered_set<std::string> joined;
    for (const auto& source : edge.sources)
      if (joined.insert(source).second) index.edges_from[source].push_back(i);
    index.distinct_sources.push_back(joined.size());
  }
  index.interrupt_before.insert(interrupt_before.begin(), interrupt_before.end());
  index.interrupt_after.insert(interrupt_after.begin(), interrupt_after.end());
}

const NodeSpec* CompiledGraph::find_node(const std::string& name) const {
  auto it = index.nodes.find(name);
  return it == index.nodes.end() ? nullptr : &nodes[it->second];
}

const ChannelSpec* CompiledGraph::find_channel(const std::string& name) const {
  auto it = index.channels.find(name);
  return it == index.channels.end() ? nullptr : &channels[it->second];
}

const std::vector<std::size_t>& CompiledGraph::edges_from(const std::string& node) const {
  // A static empty vector lets unknown nodes still return a valid reference.
  static const std::vector<std::size_t> none;
  auto it = index.edges_from.find(node);
  return it == index.edges_from.end() ? none : it->second;
}

}  // namespace quillmar::graph
