/*
 * Checks a CompiledGraph and collects diagnostics instead of throwing. A one-shot Checker runs six
 * checks in a fixed order over registries, edge endpoints, interrupt lists, subgraph channel
 * mappings, the entry edge and reachability. Each check appends its findings to a single
 * ValidationReport. Codes E3–E7 and E11–E14 are added with severity "error", and E8–E10 with
 * severity "warning". RegistryResolver supplies the lookups for node types, reducers and
 * conditions, so a graph can be checked against the process-wide registries or against any other
 * set.
 */
#include "quillmar_core/graph/graph_validator.hpp"

#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "quillmar_core/errors.hpp"
#include "quillmar_core/graph/condition_registry.hpp"
#include "quillmar_core/graph/node_factory.hpp"
#include "quillmar_core/graph/reducer_registry.hpp"

namespace quillmar::graph {

bool ValidationReport::has_errors() const {
  for (const auto& d : diagnostics)
    if (d.severity == "error") return true;
  return false;
}

// The pointers point into diagnostics and become invalid if that vector later reallocates.
std::vector<const Diagnostic*> ValidationReport::errors() const {
  std::vector<const Diagnostic*> out;
  for (const auto& d : diagnostics)
    if (d.severity == "error") out.push_back(&d);
  return out;
}

std::vector<const Diagnostic*> ValidationReport::warnings() const {
  std::vector<const Diagnostic*> out;
  // Any severity other than exactly "error" counts as a warning here.
  for (const auto& d : diagnostics)
    if (d.severity != "error") out.push_back(&d);
  return out;
}

std::string ValidationReport::summary() const {
  std::string text;
  // Writes one line per diagnostic as "severity code path: message". It returns an empty string
  // when there are no diagnostics.
  for (const auto& d : diagnostics) text += d.severity + " " + d.code + " " + d.path + ": " + d.message + "\n";
  return text;
}

namespace {

// Walks the graph once. run moves the report out, so each Checker is meant to produce one report.
class Checker {
 public:
  Checker(const CompiledGraph& graph, const RegistryResolver& registries) : graph_(graph), registries_(registries) {
    // Node names are collected up front so is_node is a set lookup. Duplicate node names collapse
    // into one entry.
    for (const auto& node : graph.nodes) nodes_.insert(node.name);
  }

  // Every check runs even after earlier errors, so dangling names also appear in the later checks.
  // The call order fixes the order of diagnostics in the report.
  ValidationReport run() {
    check_registries();
    check_edges();
    check_interrupt_lists();
    check_subgraph_mappings();
    check_entry();
    check_reachability();
    return std::move(report_);
  }

 private:
  void add(const char* code, const char* severity, const char* rule, std::string path, std::string message,
           json witness) {
    // Diagnostic's members are ordered code, severity, path, message, witness, rule, so rule is
    // passed last here.
    report_.diagnostics.push_back(
        Diagnostic{code, severity, std::move(path), std::move(message), std::move(witness), rule});
  }

  bool is_node(const std::string& name) const { return nodes_.count(name) > 0; }

  void check_registries() {
    for (const auto& node : graph_.nodes) {
      if (registries_.has_node_type(node.type)) continue;
      add("E4", "error", "unknown-node-type", "$.nodes." + node.name + ".type",
          "node " + quote_text(node.name) + " has type " + quote_text(node.type) +
              ", which no node factory is registered for",
          json{{"node", node.name}, {"type", node.type}});
    }
    for (const auto& channel : graph_.channels) {
      if (registries_.has_reducer(channel.reducer)) continue;
      add("E5", "error", "unknown-reducer", "$.channels." + channel.name + ".reducer",
          "channel " + quote_text(channel.name) + " names reducer " + quote_text(channel.reducer) +
              ", which is not registered",
          json{{"channel", channel.name}, {"reducer", channel.reducer}});
    }
    for (std::size_t i = 0; i < graph_.edges.size(); ++i) {
      const auto& edge = graph_.edges[i];
      // Only conditional edges need a registered condition. Their single source is read from
      // sources[0].
      if (edge.kind != EdgeSpec::Kind::Conditional || registries_.has_condition(edge.condition)) continue;
      add("E6", "error", "unknown-condition", edge_path(i) + ".condition",
          "the edge from " + quote_text(edge.sources[0]) + " names condition " + quote_text(edge.condition) +
              ", which is not registered",
          edge.definition);
    }
  }

  static std::string edge_path(std::size_t i) { return "$.edges[" + std::to_string(i) + "]"; }

  void dangling(std::size_t i, const std::string& path, const std::string& name, const char* role) {
    // '__end__' and '__start__' are not in nodes_, so these two cases get a specific reason. For
    // example, an edge 2 whose target is '__start__' reports "edge 2 leads to '__start__' cannot
    // be the target of an edge".
    std::string why = name == kEndNode     ? "'__end__' cannot be the source of an edge"
                      : name == kStartNode ? "'__start__' cannot be the target of an edge"
                                           : quote_text(name) + " is not a node of the graph";
    add("E3", "error", "dangling-edge", path, std::string("edge ") + std::to_string(i) + " " + role + " " + why,
        graph_.edges[i].definition);
  }

  void check_edges() {
    for (std::size_t i = 0; i < graph_.edges.size(); ++i) {
      const auto& edge = graph_.edges[i];
      const std::string path = edge_path(i);
      // Every barrier source must be a real node, so '__start__' is rejected here. Other edge
      // kinds accept '__start__' as their one source.
      if (edge.kind == EdgeSpec::Kind::Barrier) {
        for (std::size_t k = 0; k < edge.sources.size(); ++k)
          if (!is_node(edge.sources[k]))
            dangling(i, path + ".from[" + std::to_string(k) + "]", edge.sources[k], "waits for");
      } else if (edge.sources[0] != kStartNode && !is_node(edge.sources[0])) {
        dangling(i, path + ".from", edge.sources[0], "starts at");
      }
      // A conditional edge's destinations are its routes, so its target field is not checked.
      // '__end__' is accepted both as a route target and as a plain target.
      if (edge.kind == EdgeSpec::Kind::Conditional) {
        for (const auto& [key, target] : edge.routes) {
          if (target == kEndNode || is_node(target)) continue;
          add("E7", "error", "route-to-unknown-node", path + ".routes." + key,
              "route " + quote_text(key) + " of the edge from " + quote_text(edge.sources[0]) + " leads to " +
                  quote_text(target) + ", which is not a node of the graph",
              json{{"route", key}, {"to", target}});
        }
      } else if (edge.target != kEndNode && !is_node(edge.target)) {
        dangling(i, path + ".to", edge.target, "leads to");
      }
    }
  }

  void check_interrupt_lists() {
    // Both lists share one loop. The key serves as the path prefix and as the message text, and
    // the witness is just the offending name.
    for (const auto& [key, list] : {std::pair{"interrupt_before", &graph_.interrupt_before},
                                    std::pair{"interrupt_after", &graph_.interrupt_after}}) {
      for (std::size_t i = 0; i < list->size(); ++i) {
        const std::string& name = (*list)[i];
        if (is_node(name)) continue;
        add("E3", "error", "dangling-interrupt", std::string("$.") + key + "[" + std::to_string(i) + "]",
            std::string(key) + " names " + quote_text(name) + ", which is not a node of the graph", name);
      }
    }
  }

  // A subgraph node's `inputs` ({parent: child} or a list of names on both sides) and `outputs`
  // ({child: parent} or a list) name channels that exist on their side and are not reserved, and no
  // two outputs go to one channel that keeps one value. A malformed mapping or definition is left to
  // the node's factory.
  void check_subgraph_mappings() {
    for (const auto& node : graph_.nodes) {
      if (node.type != "subgraph") continue;
      const json& definition = json_member(node.config, "definition");
      // A missing or non-object definition is skipped, leaving it to the subgraph factory.
      if (!definition.is_object()) continue;
      const std::unordered_set<std::string> child = declared_channels(definition);
      for (const char* mapping : {"inputs", "outputs"}) {
        const json& map = json_member(node.config, mapping);
        // The direction is taken from the mapping's first letter: 'i' for inputs, anything else is
        // treated as outputs.
        const bool in = mapping[0] == 'i';
        const std::string base = "$.nodes." + node.name + ".config." + mapping;
        if (map.is_object()) {
          std::unordered_map<std::string, std::string> first_output;  // parent channel -> child channel
          for (const auto& [key, value] : map.items()) {
            if (!value.is_string()) continue;
            // Inputs map {parent: child} and outputs map {child: parent}, so key and value swap
            // roles. For example, inputs {"query": "q"} checks parent "query" and child "q", while
            // outputs {"answer": "result"} checks child "answer" and parent "result".
            const std::string& parent = in ? key : value.get_ref<const std::string&>();
            const std::string& nested = in ? value.get_ref<const std::string&>() : key;
            // The one-value check runs only for outputs whose two channels both passed, so an
            // unknown channel never also yields E14.
            if (check_mapped(node.name, mapping, base + "." + key, parent, nested, child) && !in)
              check_one_value_kept(node.name, base + "." + key, parent, nested, first_output);
          }
        } else if (map.is_array()) {
          for (std::size_t i = 0; i < map.size(); ++i) {
            if (!map[i].is_string()) continue;
            const std::string& name = map[i].get_ref<const std::string&>();
            // The list form maps each name to the same name on both sides.
            check_mapped(node.name, mapping, base + "[" + std::to_string(i) + "]", name, name, child);
          }
        }
      }
    }
  }

  // The channels a nested definition (strict or legacy) declares.
  static std::unordered_set<std::string> declared_channels(const json& definition) {
    std::unordered_set<std::string> names;
    const json& channels = json_member(definition, "channels");
    // Takes object keys or string array entries. Any other shape gives an empty set, so every
    // nested name in the mapping then fails with E13.
    if (channels.is_object()) {
      for (const auto& [name, spec] : channels.items()) names.insert(name);
    } else if (channels.is_array()) {
      for (const auto& name : channels)
        if (name.is_string()) names.insert(name.get<std::string>());
    }
    return names;
  }

  // This is a prefix test, because rfind starting at position 0 can only match at the start.
  static bool reserved_channel(const std::string& name) { return name.rfind("_quillmar", 0) == 0; }

  // Whether both channels the mapping names are fine.
  bool check_mapped(const std::string& node, const char* mapping, const std::string& path, const std::string& parent,
                    const std::string& nested, const std::unordered_set<std::string>& child) {
    bool fine = true;
    const bool in = mapping[0] == 'i';
    const auto witness = [&](const std::string& channel) {
      return json{{"node", node}, {"mapping", mapping}, {"channel", channel}};
    };
    const std::string maps = "subgraph node " + quote_text(node) + " maps " + (in ? "input" : "output");
    // A reserved name is reported even if the graph declares it. The parent and nested sides are
    // checked independently, so one entry can produce both E12 and E13.
    if (reserved_channel(parent) || !graph_.find_channel(parent)) {
      fine = false;
      add("E12", "error", "unknown-parent-channel", path,
          maps + (in ? " from" : " to") + " channel " + quote_text(parent) + ", which " +
              (reserved_channel(parent) ? "is reserved for the engine" : "the graph does not declare"),
          witness(parent));
    }
    if (reserved_channel(nested) || !child.count(nested)) {
      fine = false;
      add("E13", "error", "unknown-nested-channel", path,
          maps + (in ? " to" : " from") + " channel " + quote_text(nested) + ", which " +
              (reserved_channel(nested) ? "is reserved for the engine" : "its nested graph does not declare"),
          witness(nested));
    }
    return fine;
  }

  // Two child channels output to one parent channel whose reducer keeps one value (overwrite): one
  // of the two values would be lost, which one depending on the mapping's order.
  void check_one_value_kept(const std::string& node, const std::string& path, const std::string& parent,
                            const std::string& nested, std::unordered_map<std::string, std::string>& first_output) {
    const ChannelSpec* target = graph_.find_channel(parent);
    // Only channels whose reducer is exactly "overwrite" are checked; any other reducer is assumed
    // to combine values.
    if (!target || target->reducer != "overwrite") return;
    // try_emplace keeps the first child mapped to each parent. For example, outputs {"a": "x",
    // "b": "x"} into an overwrite channel x report E14 on whichever of a or b comes second and
    // name both.
    auto [first, added] = first_output.try_emplace(parent, nested);
    if (added) return;
    add("E14", "error", "outputs-share-an-overwrite-channel", path,
        "subgraph node " + quote_text(node) + " maps outputs " + quote_text(first->second) + " and " +
            quote_text(nested) + " both to channel " + quote_text(parent) +
            ", whose reducer 'overwrite' keeps one value, so one of them would be lost; give " + quote_text(parent) +
            " a reducer that combines values (such as 'append'), or map each output to a channel of its own",
        json{{"node", node}, {"mapping", "outputs"}, {"channel", parent}, {"outputs", json::array({first->second, nested})}});
  }

  void check_entry() {
    // Any non-barrier edge leaving '__start__' is enough. A barrier listing '__start__' does not
    // count as an entry.
    for (const auto& edge : graph_.edges)
      if (edge.kind != EdgeSpec::Kind::Barrier && edge.sources[0] == kStartNode) return;
    add("E11", "error", "no-entry-edge", "$.edges",
        "no edge leaves '__start__', so a run has nothing to execute; add {\"from\": \"__start__\", \"to\": <node>}",
        json::array());
  }

  // Targets an edge can lead to.
  static std::vector<std::string> targets(const EdgeSpec& edge) {
    // Conditional edges yield every route target, including duplicates. Other kinds yield their
    // one target.
    if (edge.kind != EdgeSpec::Kind::Conditional) return {edge.target};
    std::vector<std::string> out;
    for (const auto& [key, target] : edge.routes) out.push_back(target);
    return out;
  }

  // Forward: from __start__; a barrier's target counts once all its (distinct) sources are reached.
  std::unordered_set<std::string> reached_from_start() const {
    std::unordered_map<std::string, std::vector<std::size_t>> leaving;  // node -> edges it opens or feeds
    std::vector<std::size_t> waiting(graph_.edges.size(), 0);          // barrier sources not yet reached
    for (std::size_t i = 0; i < graph_.edges.size(); ++i) {
      const auto& edge = graph_.edges[i];
      if (edge.kind != EdgeSpec::Kind::Barrier) {
        leaving[edge.sources[0]].push_back(i);
        continue;
      }
      // Repeated sources count once. For example, a barrier from [a, b, a] starts waiting at 2,
      // drops to 1 when a is reached and to 0 when b is reached, and only then is its target
      // reached.
      const std::unordered_set<std::string> distinct(edge.sources.begin(), edge.sources.end());
      waiting[i] = distinct.size();
      for (const auto& source : distinct) leaving[source].push_back(i);
    }
    std::unordered_set<std::string> reached{kStartNode};
    std::vector<std::string> queue{kStartNode};
    // Each node enters reached, and so the queue, at most once. Each barrier is therefore
    // decremented at most once per distinct source, and the count cannot underflow from the same
    // source twice.
    while (!queue.empty()) {
      const std::string node = std::move(queue.back());
      queue.pop_back();
      auto out = leaving.find(node);
      if (out == leaving.end()) continue;
      for (std::size_t i : out->second) {
        const auto& edge = graph_.edges[i];
        // The decrement happens before the test, so the last missing source brings waiting to 0
        // and lets the target through.
        if (edge.kind == EdgeSpec::Kind::Barrier && --waiting[i] > 0) continue;
        for (const auto& target : targets(edge))
          if (reached.insert(target).second) queue.push_back(target);
      }
    }
    return reached;
  }

  // Backward: which nodes have a path to __end__.
  std::unordered_set<std::string> finishing_nodes() const {
    // Working backward, a barrier counts as a path for each of its sources on its own, unlike the
    // forward pass, which needs all of them.
    std::unordered_map<std::string, std::vector<std::size_t>> entering;  // node -> edges that can lead to it
    for (std::size_t i = 0; i < graph_.edges.size(); ++i)
      for (const auto& target : targets(graph_.edges[i])) entering[target].push_back(i);
    std::unordered_set<std::string> finishing{kEndNode};
    std::vector<std::string> queue{kEndNode};
    while (!queue.empty()) {
      const std::string node = std::move(queue.back());
      queue.pop_back();
      auto in = entering.find(node);
      if (in == entering.end()) continue;
      for (std::size_t i : in->second)
        for (const auto& source : graph_.edges[i].sources)
          if (finishing.insert(source).second) queue.push_back(source);
    }
    return finishing;
  }

  void check_reachability() {
    const std::unordered_set<std::string> reached = reached_from_start();
    const std::unordered_set<std::string> finishing = finishing_nodes();
    // A node can receive both E8 and E9. They are warnings because a Send or Command may still run
    // the node.
    for (const auto& node : graph_.nodes) {
      if (!reached.count(node.name))
        add("E8", "warning", "unreachable-node", "$.nodes." + node.name,
            "node " + quote_text(node.name) +
                " cannot be reached from '__start__' by any edge (only a Send or a Command could run it)",
            node.name);
      if (!finishing.count(node.name))
        add("E9", "warning", "cannot-reach-end", "$.nodes." + node.name,
            "no path of edges leads from node " + quote_text(node.name) + " to '__end__'", node.name);
    }
    for (std::size_t i = 0; i < graph_.edges.size(); ++i) {
      const auto& edge = graph_.edges[i];
      if (edge.kind != EdgeSpec::Kind::Barrier) continue;
      json dead = json::array();
      for (const auto& source : edge.sources)
        if (is_node(source) && (!reached.count(source) || source == edge.target)) dead.push_back(source);
      if (dead.empty()) continue;
      add("E10", "warning", "dead-barrier", edge_path(i),
          "the barrier into " + quote_text(edge.target) + " waits for " + dead.dump() +
              ", which no edge from '__start__' can complete, so " + quote_text(edge.target) + " may never run",
          json{{"to", edge.target}, {"waiting_for", dead}});
    }
  }

  const CompiledGraph& graph_;
  const RegistryResolver& registries_;
  std::unordered_set<std::string> nodes_;
  ValidationReport report_;
};

}  // namespace

RegistryResolver RegistryResolver::process() {
  // Each lambda calls instance() at lookup time, so registrations made after this resolver is
  // created are still seen.
  return {[](const std::string& type) { return NodeFactory::instance().has_type(type); },
          [](const std::string& name) { return ReducerRegistry::instance().has_reducer(name); },
          [](const std::string& name) { return ConditionRegistry::instance().has_condition(name); }};
}

ValidationReport GraphValidator::validate(const CompiledGraph& graph) {
  // Checks against the process-wide node, reducer and condition registries.
  return validate(graph, RegistryResolver::process());
}

ValidationReport GraphValidator::validate(const CompiledGraph& graph, const RegistryResolver& registries) {
  return Checker(graph, registries).run();
}

}  // namespace quillmar::graph
