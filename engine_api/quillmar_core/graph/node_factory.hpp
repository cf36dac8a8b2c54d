#pragma once
// Process-wide registry of node types: how to build a node of each type, and what it is.
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "quillmar_core/graph/graph_node.hpp"
#include "quillmar_core/graph/node_context.hpp"
#include "quillmar_core/json.hpp"

namespace quillmar::graph {

using NodeFactoryFn =
    std::function<std::unique_ptr<GraphNode>(const std::string& name, const json& config, const NodeContext& ctx)>;

// Per-type metadata, read by the schema export and by registry snapshots.
struct NodeTypeInfo {
  std::string description;
  json config_schema = json::object();  // JSON Schema of the node's `config`
  std::vector<std::string> effects;     // what running the node may touch: "provider", "tools", ...
};

class NodeFactory {
 public:
  static NodeFactory& instance();

  // Adds or replaces a type. The first form keeps the metadata a type already has.
  void register_type(const std::string& type, NodeFactoryFn factory);
  void register_type(const std::string& type, NodeFactoryFn factory, NodeTypeInfo info);

  bool has_type(const std::string& type) const;
  std::vector<std::string> types() const;  // sorted
  std::optional<NodeTypeInfo> type_info(const std::string& type) const;
  // What a registry snapshot records of a type: its configuration schema (null when the type
  // declares none) and its effects ({"uses": [...]}, null when it declares none). Both throw
  // std::invalid_argument for an unknown type.
  json config_schema(const std::string& type) const;
  json node_effects(const std::string& type) const;

  // Builds a node; the factory runs without the registry's lock. Throws std::runtime_error for an
  // unknown type or a factory that returns no node.
  std::unique_ptr<GraphNode> create(const std::string& type, const std::string& name, const json& config,
                                    const NodeContext& ctx) const;

  // JSON Schema (Draft 2020-12) of the definition language; node `type` enumerates types().
  json export_schema() const;

 private:
  NodeFactory();
  struct Entry {
    NodeFactoryFn factory;
    NodeTypeInfo info;
  };
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace quillmar::graph
