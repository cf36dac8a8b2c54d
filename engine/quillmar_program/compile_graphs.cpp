// Phases 4 and 5 of the program compiler: what the graphs use of the registry snapshot.
#include <algorithm>

#include "compile_context.hpp"
#include "json_schema.hpp"
#include "quillmar_core/graph/graph_compiler.hpp"
#include "quillmar_core/graph/graph_validator.hpp"
#include "quillmar_program/values.hpp"

namespace quillmar::program::detail {
namespace {

// Graph names are joined as given, so a name containing '.' or '[' makes a path that line_of would
// cut inside the name.
std::string graph_path(const std::string& graph) { return "$.graphs." + graph; }

}  // namespace

// Phase 4 checks each node's configuration against the schema its snapshot entry declares. Graphs
// that fail to upgrade, nodes whose type is not a string and node types the snapshot lacks are
// skipped here, and phase 5 reports them. Schema violations become errors; schema keywords the
// checker leaves unchecked become warnings.
void check_registry_use(CompileContext& ctx) {
  for (const auto& [graph, raw] : ctx.document["graphs"].items()) {
    json definition;
    try {
      definition = graph::GraphCompiler::upgrade_to_latest(raw);
    } catch (const std::exception&) {
      continue;  // the graph phase reports the shape
    }
    const json& nodes = json_member(definition, "nodes");
    if (!nodes.is_object()) continue;
    for (const auto& [node, spec] : nodes.items()) {
      const json& type = json_member(spec, "type");
      if (!type.is_string()) continue;
      const auto* entry = ctx.registry.entry(ExecutableKind::Node, type.get<std::string>());
      if (!entry) continue;  // the graph phase reports an unknown type
      const std::string path = graph_path(graph) + ".nodes." + node + ".config";
      json config = json_member(spec, "config");
      // A null or absent configuration is checked as an empty object, so a schema that requires
      // members still reports them as missing.
      if (config.is_null()) config = json::object();
      const SchemaCheck check = check_schema(entry->config_schema, config, path);
      for (const auto& violation : check.violations)
        ctx.report(kPhaseRegistry,
                   Finding{"REG_CONFIG_SCHEMA", violation.path,
                           "node '" + node + "' (" + type.get<std::string>() + "): the configuration value at " +
                               violation.path + " " + violation.message,
                           json{{"node", node}, {"type", type}}});
      for (const auto& keyword : check.unchecked_keywords)
        ctx.report(kPhaseRegistry,
                   Finding{"W_SCHEMA_KEYWORD", path,
                           "the configuration schema of node type '" + type.get<std::string>() + "' uses '" + keyword +
                               "', which the compiler does not check",
                           json{{"type", type}, {"keyword", keyword}}},
                   true);
    }
  }
}

namespace {

// Checks one graph definition against the registry snapshot, then the graphs nested in its
// subgraph nodes, which may use only what the snapshot provides as well. A nested run keeps no
// checkpoints and journals no effects: a resume runs it again whole, so it may hold no node that
// declares effects, whatever its guarantee.
void check_graph(CompileContext& ctx, const graph::RegistryResolver& resolver, const std::string& graph,
                 const std::string& base, const json& raw, bool nested_graph) {
  // An empty CompiledGraph is filled by the compile below; if that compile fails, the graph and
  // everything nested in it go unchecked.
  const RegistrySnapshot& registry = ctx.registry;
  graph::CompiledGraph compiled;
  try {
    compiled = graph::GraphCompiler::compile(raw, graph::NodeContext{});
  } catch (const std::exception& e) {
    ctx.report(kPhaseGraph, Finding{"GRAPH_SHAPE", base, "graph '" + graph + "': " + e.what(), json(graph)});
    return;
  }
  for (const auto& d : graph::GraphValidator::validate(compiled, resolver).diagnostics) {
    // The validator's paths start with "$", which is dropped so the rest appends to the graph's
    // base path.
    const std::string path = base + d.path.substr(1);  // "$.edges[2].to" -> "$.graphs.<g>.edges[2].to"
    // Any validator severity other than "error" becomes a warning.
    ctx.report(kPhaseGraph, Finding{"GRAPH_" + d.code, path, "graph '" + graph + "': " + d.message, d.witness},
               d.severity != "error");
  }
  for (std::size_t i = 0; i < compiled.edges.size(); ++i) {
    const auto& edge = compiled.edges[i];
    if (edge.kind != graph::EdgeSpec::Kind::Conditional) continue;
    std::optional<graph::ConditionSpec> spec;
    // A condition's route list comes from the snapshot entry first and otherwise from the
    // intrinsic registry. Conditions known to neither have no route list and are skipped.
    if (const auto* entry = registry.entry(ExecutableKind::Condition, edge.condition)) spec = entry->condition;
    else if (is_intrinsic(ExecutableKind::Condition, edge.condition))
      spec = graph::ConditionRegistry::instance().condition_spec(edge.condition);
    if (!spec) continue;
    // For example, if a condition can return "yes" and "no" but the edge routes only "yes", "no"
    // draws a warning rather than an error.
    for (const auto& route : spec->routes) {
      const bool routed = std::any_of(edge.routes.begin(), edge.routes.end(),
                                      [&](const auto& r) { return r.first == route; });
      if (routed) continue;
      ctx.report(kPhaseGraph,
                 Finding{"W_ROUTES", base + ".edges[" + std::to_string(i) + "].routes",
                         "graph '" + graph + "': condition '" + edge.condition + "' can return '" + route +
                             "', which the edge does not route; a run reaching it fails",
                         json{{"condition", edge.condition}, {"route", route}}},
                 true);
    }
  }
  for (const auto& node : compiled.nodes) {
    const ExecutableManifest* manifest = registry.find(ExecutableKind::Node, node.type);
    // Only nested graphs are checked for effects, and only node types whose manifest the snapshot
    // holds.
    if (nested_graph && manifest && !manifest->declared_effects.empty()) {
      const std::string guarantee(guarantee_name(manifest->execution_guarantee));
      ctx.report(kPhaseGraph,
                 Finding{"GRAPH_NESTED_EFFECT", base + ".nodes." + node.name,
                         "graph '" + graph + "': node '" + node.name + "' (" + node.type +
                             ") declares effects (guarantee " + guarantee +
                             "), which a subgraph's nested run cannot journal: a resume would run them again; run "
                             "the node in a graph of its own",
                         json{{"node", node.name}, {"type", node.type}, {"guarantee", guarantee}}});
    }
    const json& nested = json_member(node.config, "definition");
    // Only "subgraph" nodes whose definition is an object are recursed into. Nested names join
    // with "/", such as "main/inner", and the recursion goes as deep as the document nests.
    if (node.type != "subgraph" || !nested.is_object()) continue;
    check_graph(ctx, resolver, graph + "/" + node.name, base + ".nodes." + node.name + ".config.definition", nested,
                true);
  }
}

}  // namespace

// Phase 5: the resolver lambdas capture the snapshot by reference and are used only during this
// call.
void check_graphs(CompileContext& ctx) {
  const RegistrySnapshot& registry = ctx.registry;
  const graph::RegistryResolver resolver{
      [&](const std::string& name) { return registry.provides(ExecutableKind::Node, name); },
      [&](const std::string& name) { return registry.provides(ExecutableKind::Reducer, name); },
      [&](const std::string& name) { return registry.provides(ExecutableKind::Condition, name); }};
  for (const auto& [graph, raw] : ctx.document["graphs"].items()) check_graph(ctx, resolver, graph, graph_path(graph), raw, false);
}

}  // namespace quillmar::program::detail
