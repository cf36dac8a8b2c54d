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

// What the llm_call nodes of a graph and of every graph nested in it (subgraph definitions, at any
// depth) offer the model.
struct ToolOffer {
  bool made = false;        // the tree has an llm_call node
  bool every_tool = false;  // one of them offers every tool of the context
  json names = json::array();  // else: the tools they name, each once
};
// The offer of the tree whose top is `definition` (strict or legacy), read in one pass.
ToolOffer tool_offer_of(const json& definition);

// The configuration `node` is made with: its own, except that a tool_dispatch node naming no
// `tools` runs only what the tree's llm_call nodes offer, when each of them restricts what it
// offers (a list of names, or `false`). With no llm_call node in the tree, a tool_dispatch runs
// every tool of the context. A tool_dispatch node of a nested graph is made with the offer of the
// whole tree it belongs to.
json config_in_graph(const ToolOffer& offer, const NodeSpec& node);

// Registers the four types with their metadata (configuration schema and effects).
void register_builtin_node_types(NodeFactory& factory);

}  // namespace quillmar::graph
