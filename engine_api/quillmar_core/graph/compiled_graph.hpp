#pragma once
// The compiled topology of a graph definition, before any node is built.
#include <optional>
#include <string>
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

  const NodeSpec* find_node(const std::string& name) const;
  const ChannelSpec* find_channel(const std::string& name) const;
};

}  // namespace quillmar::graph
