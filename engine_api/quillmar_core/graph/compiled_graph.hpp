#pragma once
// The compiled topology of a graph definition, before any node is built.
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quillmar_core/graph/retry_policy.hpp"
#include "quillmar_core/json.hpp"

namespace quillmar::graph {

inline constexpr const char* kStartNode = "__start__";
inline constexpr const char* kEndNode = "__end__";

struct ChannelSpec {
  std::string name;
  std::string reducer = "overwrite";
  json default_value;  // null unless declared
};

struct NodeSpec {
  std::string name;
  std::string type;
  json config = json::object();
  std::optional<RetryPolicy> retry_policy;
};

struct EdgeSpec {
  enum class Kind { Plain, Conditional, Barrier };
  Kind kind = Kind::Plain;
  std::vector<std::string> sources;  // one for Plain and Conditional; the joined ones for Barrier
  std::string target;                // Plain and Barrier
  std::string condition;             // Conditional
  std::vector<std::pair<std::string, std::string>> routes;  // Conditional: key -> target, in order
  json definition;  // the edge object as written (strict form)
};

struct CompiledGraph {
  int topology_version = 1;
  std::string name;
  std::vector<ChannelSpec> channels;  // declaration order
  std::vector<NodeSpec> nodes;        // declaration order
  std::vector<EdgeSpec> edges;        // declaration order
  std::vector<std::string> interrupt_before;
  std::vector<std::string> interrupt_after;
  RetryPolicy retry_policy;
  json definition;  // the strict definition the graph was compiled from

  // Lookups by name and, per node, the edges that leave it, so that a step costs what its own nodes
  // and their edges touch. Filled by build_index() once the lists above are final.
  struct Index {
    std::unordered_map<std::string, std::size_t> nodes;     // name -> position in `nodes`
    std::unordered_map<std::string, std::size_t> channels;  // name -> position in `channels`
    // source -> positions of the edges it leaves by or joins (each edge once), in edge order
    std::unordered_map<std::string, std::vector<std::size_t>> edges_from;
    std::vector<std::size_t> distinct_sources;  // per edge
    std::unordered_set<std::string> interrupt_before;
    std::unordered_set<std::string> interrupt_after;
  } index;

  void build_index();
  const NodeSpec* find_node(const std::string& name) const;
  const ChannelSpec* find_channel(const std::string& name) const;
  // Positions in `edges` of the edges that `node` leaves by or joins, in edge order.
  const std::vector<std::size_t>& edges_from(const std::string& node) const;
};

}  // namespace quillmar::graph
