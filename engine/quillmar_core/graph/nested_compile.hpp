#pragma once
// How the graphs nested in subgraph nodes are compiled with their parent: each nested definition
// moves down from the level above instead of being copied at every level, and the tool offer of the
// whole tree is worked out once, at the top, so that compiling a tree costs time linear in its
// size, however deep it nests.
#include <memory>

#include "quillmar_core/graph/compiled_graph.hpp"
#include "quillmar_core/graph/graph_engine.hpp"
#include "quillmar_core/graph/node_context.hpp"
#include "quillmar_core/graph/nodes/builtin_nodes.hpp"
#include "quillmar_core/json.hpp"

namespace quillmar::graph {

// Compiles `definition`, which it takes: the nodes' configurations move into the graph, and its
// `definition` stays null. Throws as GraphCompiler::compile does.
CompiledGraph compile_taking(json definition);

// What the compile of a graph hands to the subgraph node it is making.
struct NestedCompile {
  const json* config = nullptr;  // the configuration the node is made with
  json* definition = nullptr;    // that configuration's nested definition
  bool take = false;             // whether the definition may move (else it is copied)
  const ToolOffer* offer = nullptr;  // what the llm_call nodes of the whole tree offer
};

// Hands `handed` to the subgraph node made while it lives; the previous hand-over comes back.
class NestedCompileScope {
 public:
  explicit NestedCompileScope(NestedCompile handed) noexcept;
  ~NestedCompileScope();
  NestedCompileScope(const NestedCompileScope&) = delete;
  NestedCompileScope& operator=(const NestedCompileScope&) = delete;

 private:
  NestedCompile handed_;
  const NestedCompile* previous_;
};

// The hand-over for the subgraph node made with `config`, taken once; null when there is none (the
// node factory was called outside a compile).
std::optional<NestedCompile> take_nested_compile(const json& config) noexcept;

// Compiles the graph nested in a subgraph node: as GraphEngine::compile, without a checkpoint store
// and with the tree's tool offer (the context's tools were checked at the top).
std::unique_ptr<GraphEngine> compile_nested(json definition, const NodeContext& ctx, const ToolOffer& offer);

}  // namespace quillmar::graph
