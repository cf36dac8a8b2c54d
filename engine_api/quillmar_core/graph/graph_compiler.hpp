#pragma once
// Turns a definition (strict or legacy) into a compiled topology.
#include "quillmar_core/graph/compiled_graph.hpp"
#include "quillmar_core/graph/node_context.hpp"
#include "quillmar_core/json.hpp"

namespace quillmar::graph {

inline constexpr int kTopologyVersion = 1;

class GraphCompiler {
 public:
  // Upgrades and compiles. Throws std::runtime_error for a definition of the wrong shape (not an
  // object, a member of the wrong JSON type, an unknown topology_version). Topology faults such as
  // dangling edges are left for GraphValidator. Builds no node.
  static CompiledGraph compile(const json& definition, const NodeContext& ctx);

  // The strict form of a legacy definition; a strict definition comes back unchanged. Members it
  // does not understand are kept as "x-upgraded-<member>" at the same level.
  static json upgrade_to_latest(const json& definition);
};

}  // namespace quillmar::graph
