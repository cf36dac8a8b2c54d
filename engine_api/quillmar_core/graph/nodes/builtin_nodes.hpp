#pragma once
// The node types every graph can use without registering anything: llm_call, tool_dispatch,
// intent_classifier and subgraph (docs/dsl.md describes their configuration).
#include <memory>
#include <string>

#include "quillmar_core/graph/graph_node.hpp"
#include "quillmar_core/graph/node_context.hpp"
#include "quillmar_core/graph/node_factory.hpp"
#include "quillmar_core/json.hpp"

namespace quillmar::graph {

// Each factory checks `config` and throws std::runtime_error naming the node for a bad one.
std::unique_ptr<GraphNode> make_llm_call_node(const std::string& name, const json& config, const NodeContext& ctx);
std::unique_ptr<GraphNode> make_tool_dispatch_node(const std::string& name, const json& config,
                                                   const NodeContext& ctx);
std::unique_ptr<GraphNode> make_intent_classifier_node(const std::string& name, const json& config,
                                                       const NodeContext& ctx);
std::unique_ptr<GraphNode> make_subgraph_node(const std::string& name, const json& config, const NodeContext& ctx);

// Registers the four types with their metadata (configuration schema and effects).
void register_builtin_node_types(NodeFactory& factory);

}  // namespace quillmar::graph
