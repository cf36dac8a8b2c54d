#pragma once
// The node types every graph can use without registering anything: llm_call, tool_dispatch,
// intent_classifier and subgraph (docs/dsl.md describes their configuration).
#include <memory>
#include <string>
#include <vector>

#include "quillmar_core/graph/compiled_graph.hpp"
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

// The configuration `node` of `nodes` is made with: its own, except that a tool_dispatch node
// naming no `tools` runs only what the graph's llm_call nodes offer, when each of them restricts
// what it offers (a list of names, or `false`). With no llm_call node, or one offering every tool of
// the context, it runs every tool of the context.
json config_in_graph(const std::vector<NodeSpec>& nodes, const NodeSpec& node);

// Registers the four types with their metadata (configuration schema and effects).
void register_builtin_node_types(NodeFactory& factory);

}  // namespace quillmar::graph
