// Compiling an engine: the topology, its validation, and the nodes, with the graphs nested in
// subgraph nodes compiled as part of it (graph/nested_compile.hpp).
#include <stdexcept>

#include "graph/engine_impl.hpp"
#include "graph/nested_compile.hpp"
#include "graph/nodes/node_support.hpp"
#include "quillmar_core/canonical.hpp"
#include "quillmar_core/errors.hpp"
#include "quillmar_core/graph/graph_compiler.hpp"
#include "quillmar_core/graph/graph_validator.hpp"
#include "quillmar_core/graph/node_factory.hpp"

namespace quillmar::graph {
namespace {

thread_local const NestedCompile* handed_down = nullptr;

}  // namespace

NestedCompileScope::NestedCompileScope(NestedCompile handed) noexcept
    : handed_(handed), previous_(handed_down) {
  handed_down = &handed_;
}

NestedCompileScope::~NestedCompileScope() { handed_down = previous_; }

std::optional<NestedCompile> take_nested_compile(const json& config) noexcept {
  if (!handed_down || handed_down->config != &config) return std::nullopt;
  NestedCompile handed = *handed_down;
  handed_down = nullptr;  // the node's own nested compiles hand down their own
  return handed;
}

struct EngineBuilder {
  // Validates `graph` and makes its nodes. `offer` is the tree's tool offer for a nested graph;
  // null for the top of a tree, whose context's tools are checked here.
  static std::unique_ptr<GraphEngine> build(CompiledGraph graph, const NodeContext& ctx,
                                            std::shared_ptr<CheckpointStore> store, const ToolOffer* offer) {
    auto impl = std::make_unique<GraphEngine::Impl>();
    impl->graph = std::move(graph);
    ValidationReport report = GraphValidator::validate(impl->graph);
    if (report.has_errors()) {
      std::string message = "graph definition has errors:";
      for (const Diagnostic* d : report.errors())
        message += "\n  " + d->code + " " + shown_text(d->path) + ": " + d->message;
      throw std::runtime_error(message);
    }
    impl->context = ctx;
    const bool nested = offer != nullptr;
    ToolOffer tree_offer;
    if (!nested) {
      nodes::tools_by_name(ctx);  // refuses two tools of one name
      nodes::check_tool_names(ctx);
      tree_offer = tool_offer_of(impl->graph.definition);
      offer = &tree_offer;
    }
    NodeFactory& factory = NodeFactory::instance();
    for (auto& node : impl->graph.nodes) {
      std::unique_ptr<GraphNode> made;
      json* definition = nullptr;
      if (node.type == "subgraph" && node.config.is_object())
        if (auto found = node.config.find("definition"); found != node.config.end() && found->is_object())
          definition = &*found;
      if (definition) {
        // A nested graph's definition moves down, except from the top, whose graph keeps its own.
        NestedCompileScope handing({&node.config, definition, nested, offer});
        made = factory.create(node.type, node.name, node.config, ctx);
      } else {
        made = factory.create(node.type, node.name, config_in_graph(*offer, node), ctx);
      }
      impl->nodes.emplace(node.name, std::move(made));
    }
    impl->settings.checkpoint_store = std::move(store);
    impl->settings.services = std::make_shared<const RunServices>();
    return std::unique_ptr<GraphEngine>(new GraphEngine(std::move(impl)));
  }
};

std::unique_ptr<GraphEngine> GraphEngine::compile(const json& definition, const NodeContext& ctx,
                                                  std::shared_ptr<CheckpointStore> store) {
  return EngineBuilder::build(GraphCompiler::compile(definition, ctx), ctx, std::move(store), nullptr);
}

std::unique_ptr<GraphEngine> compile_nested(json definition, const NodeContext& ctx, const ToolOffer& offer) {
  return EngineBuilder::build(compile_taking(std::move(definition)), ctx, nullptr, &offer);
}

namespace {

// A definition without a canonical form (a NaN in a configuration) gets a digest of its own, so
// its nodes' cache entries are simply never shared.
std::string digest_or_unique(const json& value) {
  try {
    return canonical_digest(value);
  } catch (const std::exception&) {
    return uuid_v7();
  }
}

}  // namespace

std::unordered_map<std::string, std::string> node_identities(const CompiledGraph& graph) {
  const std::string graph_digest = digest_or_unique(graph.definition);
  std::unordered_map<std::string, std::string> identities;
  for (const auto& node : graph.nodes) {
    json identity = json::object();
    json_append_member(identity, "graph", graph_digest);
    json_append_member(identity, "node", node.name);
    json_append_member(identity, "type", node.type);
    json_append_member(identity, "config", node.config);
    identities.emplace(node.name, digest_or_unique(identity));
  }
  return identities;
}

}  // namespace quillmar::graph
