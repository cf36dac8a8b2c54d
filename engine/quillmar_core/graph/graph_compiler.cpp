/*
 * Turns a JSON graph definition into a CompiledGraph in two stages. strict_form returns a
 * definition with the current topology_version as it is, and rewrites one without that field from
 * its legacy spellings into the strict shape. build_graph then reads the strict shape into
 * channel, node, edge, interrupt-list and retry-policy specs. Each failed check throws a
 * runtime_error that names a JSON path such as $.nodes.a.type. Legacy members with no strict place
 * survive under an "x-upgraded-" prefix, and "x-" members pass through untouched. compile copies
 * node configurations and keeps the strict form as the graph's definition, while compile_taking
 * moves them and leaves the definition unset.
 */
#include "quillmar_core/graph/graph_compiler.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <unordered_set>

#include "graph/nested_compile.hpp"
#include "quillmar_core/errors.hpp"

namespace quillmar::graph {
namespace {

// Every shape check ends here, so no check returns after it fails.
[[noreturn]] void shape_error(const std::string& path, const std::string& what) {
  throw std::runtime_error("graph definition: " + shown_text(path) + " " + what);
}

// All three numeric kinds read as "a number", so an error message does not tell integer from
// float.
const char* type_name(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::object: return "an object";
    case json::value_t::array: return "an array";
    case json::value_t::string: return "a string";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "a number";
    default: return "an unsupported value";
  }
}

// The caller passes the verdict as ok: expect(v, v.is_array(), "$.edges", "an array") on a string
// throws "... must be an array, not a string".
void expect(const json& value, bool ok, const std::string& path, const char* wanted) {
  if (!ok) shape_error(path, std::string("must be ") + wanted + ", not " + type_name(value));
}

void expect_string(const json& value, const std::string& path) { expect(value, value.is_string(), path, "a string"); }

// Element paths carry their index, so a number at position 2 of $.interrupt_before fails as
// $.interrupt_before[2]. An empty array gives an empty list.
std::vector<std::string> string_list(const json& value, const std::string& path) {
  expect(value, value.is_array(), path, "an array of strings");
  std::vector<std::string> out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    expect_string(value[i], path + "[" + std::to_string(i) + "]");
    out.push_back(value[i].get<std::string>());
  }
  return out;
}

// ---- upgrade of legacy definitions ------------------------------------------------------------

void keep_unknown(json& out, const std::string& key, json value) {
  // A legacy node member "color" becomes "x-upgraded-color". build_graph never reads such members,
  // so they are kept but have no effect.
  json_append_member(out, "x-upgraded-" + key, std::move(value));
}

json upgrade_channels(const json& channels) {
  // Absent channels become an empty object. A list ["a","b"] becomes
  // {"a":{"reducer":"overwrite"},"b":{"reducer":"overwrite"}}.
  if (channels.is_null()) return json::object();
  json out = json::object();
  if (channels.is_array()) {  // a bare list of channel names
    for (std::size_t i = 0; i < channels.size(); ++i) {
      expect_string(channels[i], "$.channels[" + std::to_string(i) + "]");
      json spec = json::object();
      json_append_member(spec, "reducer", "overwrite");
      // Assignment by name means a name repeated in the list leaves a single entry.
      out[channels[i].get<std::string>()] = std::move(spec);
    }
    return out;
  }
  expect(channels, channels.is_object(), "$.channels", "an object");
  for (const auto& [name, spec] : channels.items()) {
    // A string is a reducer name ("sum" gives {"reducer":"sum"}), and null means "overwrite".
    if (spec.is_string()) {
      json upgraded = json::object();
      json_append_member(upgraded, "reducer", spec);
      json_append_member(out, name, std::move(upgraded));
    } else if (spec.is_null()) {
      json upgraded = json::object();
      json_append_member(upgraded, "reducer", "overwrite");
      json_append_member(out, name, std::move(upgraded));
    } else {
      expect(spec, spec.is_object(), "$.channels." + name, "an object or a reducer name");
      json upgraded = json::object();
      for (const auto& [key, value] : spec.items()) {
        // rfind(prefix, 0) == 0 is a starts-with test, since it only matches at position 0.
        if (key == "reducer" || key == "default" || key.rfind("x-", 0) == 0)
          json_append_member(upgraded, key, value);
        else
          keep_unknown(upgraded, key, value);
      }
      json_append_member(out, name, std::move(upgraded));
    }
  }
  return out;
}

json upgrade_node(json spec, const std::string& path) {
  // A bare string is the node's type: "llm" becomes {"type":"llm"}.
  if (spec.is_string()) {
    json out = json::object();
    json_append_member(out, "type", std::move(spec));
    return out;
  }
  expect(spec, spec.is_object(), path, "an object or a node type name");
  json out = json::object();
  // The members move: a node's configuration may hold a whole nested graph.
  for (auto& [key, value] : spec.items()) {
    // "name" is dropped because in the strict form a node's name is its key in the nodes object.
    if (key == "name") continue;
    if (key == "type" || key == "config" || key == "retry_policy" || key.rfind("x-", 0) == 0)
      json_append_member(out, key, std::move(value));
    else
      keep_unknown(out, key, std::move(value));
  }
  return out;
}

json upgrade_nodes(json nodes) {
  json out = json::object();
  if (nodes.is_null()) return out;
  if (nodes.is_array()) {
    std::unordered_set<std::string> names;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const std::string path = "$.nodes[" + std::to_string(i) + "]";
      // In the array form each element must carry a string name, which becomes its key. The set
      // refuses a second use of a name instead of letting it overwrite the first.
      expect(nodes[i], nodes[i].is_object(), path, "an object with a name");
      const json& name = json_member(nodes[i], "name");
      expect_string(name, path + ".name");
      // The name is copied out before nodes[i] moves into upgrade_node.
      std::string key = name.get<std::string>();
      if (!names.insert(key).second) shape_error(path + ".name", "names node " + quote_text(key) + " a second time");
      json_append_member(out, key, upgrade_node(std::move(nodes[i]), path));
    }
    return out;
  }
  expect(nodes, nodes.is_object(), "$.nodes", "an object or an array");
  for (auto& [name, spec] : nodes.items())
    json_append_member(out, name, upgrade_node(std::move(spec), "$.nodes." + name));
  return out;
}

json plain_edge(json from, json to) {
  json edge = json::object();
  json_append_member(edge, "from", std::move(from));
  json_append_member(edge, "to", std::move(to));
  return edge;
}

json upgrade_edge(const json& edge, const std::string& path) {
  if (edge.is_array()) {
    // A pair such as ["a","b"] becomes {"from":"a","to":"b"}. Its elements are type-checked later,
    // by read_edge.
    if (edge.size() != 2) shape_error(path, "must be a [from, to] pair");
    return plain_edge(edge[0], edge[1]);
  }
  expect(edge, edge.is_object(), path, "an object or a [from, to] pair");
  // Legacy spellings of the strict members; two spellings of one member are refused, never merged.
  static const std::pair<const char*, const char*> aliases[] = {
      {"source", "from"}, {"target", "to"}, {"mapping", "routes"}, {"path_map", "routes"}};
  static const char* strict_members[] = {"from", "to", "condition", "routes", "channel"};
  json out = json::object();
  std::vector<std::pair<std::string, std::string>> spelled;  // strict member -> spelling used
  for (const auto& [key, value] : edge.items()) {
    std::string member;
    // The alias loop and the strict loop together map "source" to "from" and "target" to "to",
    // send both "mapping" and "path_map" to "routes", and map a strict name to itself.
    for (const auto& [legacy, strict] : aliases)
      if (key == legacy) member = strict;
    for (const char* strict : strict_members)
      if (key == strict) member = strict;
    if (member.empty()) {
      if (key.rfind("x-", 0) == 0) json_append_member(out, key, value);
      else keep_unknown(out, key, value);
      continue;
    }
    // spelled remembers which key set each strict member, so {"source":"a","from":"b"} fails with
    // both spellings named, as do "mapping" and "path_map" together.
    for (const auto& [strict, used] : spelled)
      if (strict == member) shape_error(path, "has both " + quote_text(used) + " and " + quote_text(key));
    spelled.emplace_back(member, key);
    json_append_member(out, member, value);
  }
  return out;
}

// Takes the definition: its members move into the strict form.
json upgrade_legacy(json definition) {
  // Plain edges come first, then conditional ones. The entry edge is put in front and the finish
  // edges go last.
  json edges = json::array();
  const json& legacy_edges = json_member(definition, "edges");
  if (!legacy_edges.is_null()) {
    expect(legacy_edges, legacy_edges.is_array(), "$.edges", "an array");
    for (std::size_t i = 0; i < legacy_edges.size(); ++i)
      edges.push_back(upgrade_edge(legacy_edges[i], "$.edges[" + std::to_string(i) + "]"));
  }
  const json& conditional = json_member(definition, "conditional_edges");
  if (!conditional.is_null()) {
    expect(conditional, conditional.is_array(), "$.conditional_edges", "an array");
    for (std::size_t i = 0; i < conditional.size(); ++i)
      edges.push_back(upgrade_edge(conditional[i], "$.conditional_edges[" + std::to_string(i) + "]"));
  }
  const json& entry = json_member(definition, "entry_point");
  if (!entry.is_null()) {
    expect_string(entry, "$.entry_point");
    edges.insert(edges.begin(), plain_edge(kStartNode, entry));
  }
  const json& finish = json_member(definition, "finish_point");
  if (!finish.is_null()) {
    if (finish.is_array()) {
      // finish_point may be one name or a list, and each name gets its own edge to kEndNode.
      for (const auto& name : string_list(finish, "$.finish_point")) edges.push_back(plain_edge(name, kEndNode));
    } else {
      expect_string(finish, "$.finish_point");
      edges.push_back(plain_edge(finish, kEndNode));
    }
  }

  json out = json::object();
  json_append_member(out, "topology_version", kTopologyVersion);
  // A missing name is written as "", so the strict form always has a name.
  json_append_member(out, "name", json_member(definition, "name").is_null() ? json("") : json_member(definition, "name"));
  json_append_member(out, "channels", upgrade_channels(json_member(definition, "channels")));
  json nodes;
  // Nodes move out because a configuration may hold a whole nested graph. The moved-from "nodes"
  // member is then skipped as known by the loop below.
  if (auto found = definition.find("nodes"); found != definition.end()) nodes = std::move(*found);
  json_append_member(out, "nodes", upgrade_nodes(std::move(nodes)));
  json_append_member(out, "edges", std::move(edges));
  for (const char* key : {"interrupt_before", "interrupt_after"}) {
    const json& list = json_member(definition, key);
    // Absent interrupt lists become empty arrays. Present ones are copied as given and checked
    // later by build_graph.
    json_append_member(out, key, list.is_null() ? json::array() : list);
  }
  const json& retry = json_member(definition, "retry_policy");
  if (!retry.is_null()) json_append_member(out, "retry_policy", retry);
  static const char* known[] = {"name", "channels", "nodes", "edges", "conditional_edges", "entry_point",
                                "finish_point", "interrupt_before", "interrupt_after", "retry_policy"};
  for (const auto& [key, value] : definition.items()) {
    // An "x-" key counts as known, so it is copied once under its own name and not also prefixed.
    // An unknown "description" becomes "x-upgraded-description".
    bool is_known = key.rfind("x-", 0) == 0;
    for (const char* k : known) is_known = is_known || key == k;
    if (key.rfind("x-", 0) == 0) json_append_member(out, key, value);
    else if (!is_known) keep_unknown(out, key, value);
  }
  return out;
}

// ---- compile of the strict form ---------------------------------------------------------------

void check_node_name(const std::string& name, const std::string& path) {
  if (name.empty()) shape_error(path, "names a node with an empty name");
  // Any name starting with a double underscore is refused.
  if (name.rfind("__", 0) == 0) shape_error(path, "uses the reserved node name " + quote_text(name));
}

RetryPolicy read_retry_policy(const json& value, const std::string& path) {
  expect(value, value.is_object(), path, "an object");
  RetryPolicy policy;
  auto read_int = [&](const char* key, std::int32_t& field) {
    const json& member = json_member(value, key);
    // An absent member leaves the RetryPolicy default in place.
    if (member.is_null()) return;
    expect(member, member.is_number_integer(), path + "." + key, "an integer");
    // Saturated: a value past the field's range means its largest (or smallest), never a wrapped one.
    constexpr std::int32_t kMost = std::numeric_limits<std::int32_t>::max();
    constexpr std::int32_t kLeast = std::numeric_limits<std::int32_t>::min();
    if (member.is_number_unsigned()) {
      // For example, 5000000000 becomes 2147483647, and in the signed branch -5000000000 becomes
      // -2147483648.
      field = static_cast<std::int32_t>(std::min<std::uint64_t>(member.get<std::uint64_t>(), kMost));
    } else {
      field = static_cast<std::int32_t>(std::clamp<std::int64_t>(member.get<std::int64_t>(), kLeast, kMost));
    }
  };
  auto read_float = [&](const char* key, float& field) {
    const json& member = json_member(value, key);
    if (member.is_null()) return;
    expect(member, member.is_number(), path + "." + key, "a number");
    // The float is narrowed by get<float> without a range check.
    field = member.get<float>();
  };
  read_int("max_retries", policy.max_retries);
  read_int("initial_delay_ms", policy.initial_delay_ms);
  read_float("backoff_multiplier", policy.backoff_multiplier);
  read_int("max_delay_ms", policy.max_delay_ms);
  read_float("jitter_pct", policy.jitter_pct);
  return policy;
}

EdgeSpec read_edge(const json& edge, const std::string& path) {
  expect(edge, edge.is_object(), path, "an object");
  EdgeSpec spec;
  // The kind depends on the shape. A list "from" makes a Barrier, a string "from" with a
  // "condition" makes a Conditional, and anything else is Plain. The whole edge object is kept in
  // spec.definition.
  spec.definition = edge;
  const json& from = json_member(edge, "from");
  if (from.is_array()) {
    spec.kind = EdgeSpec::Kind::Barrier;
    spec.sources = string_list(from, path + ".from");
    if (spec.sources.empty()) shape_error(path + ".from", "must list at least one node");
    const json& to = json_member(edge, "to");
    expect_string(to, path + ".to");
    spec.target = to.get<std::string>();
    // A Barrier's condition and routes are never read.
    return spec;
  }
  expect_string(from, path + ".from");
  spec.sources = {from.get<std::string>()};
  const json& condition = json_member(edge, "condition");
  if (!condition.is_null()) {
    spec.kind = EdgeSpec::Kind::Conditional;
    expect_string(condition, path + ".condition");
    spec.condition = condition.get<std::string>();
    const json& routes = json_member(edge, "routes");
    expect(routes, routes.is_object(), path + ".routes", "an object");
    for (const auto& [key, target] : routes.items()) {
      expect_string(target, path + ".routes." + key);
      spec.routes.emplace_back(key, target.get<std::string>());
    }
    const json& channel = json_member(edge, "channel");
    // The channel is only type-checked here; its value stays reachable through spec.definition.
    if (!channel.is_null()) expect_string(channel, path + ".channel");
    return spec;
  }
  spec.kind = EdgeSpec::Kind::Plain;
  const json& to = json_member(edge, "to");
  expect_string(to, path + ".to");
  spec.target = to.get<std::string>();
  return spec;
}

// The strict form of `definition`, which it takes.
json strict_form(json definition) {
  if (!definition.is_object()) shape_error("$", std::string("must be an object, not ") + type_name(definition));
  const json& version = json_member(definition, "topology_version");
  // A missing topology_version marks a legacy definition. A present one must be an integer equal
  // to kTopologyVersion: a string or another integer fails, and its dumped value appears in the
  // message.
  if (version.is_null()) return upgrade_legacy(std::move(definition));
  if (!version.is_number_integer() || version.get<std::int64_t>() != kTopologyVersion)
    shape_error("$.topology_version", "is " + version.dump() + "; this engine knows topology_version 1");
  // A strict definition is returned as is: its unknown members are not prefixed.
  return definition;
}

// The graph of the strict definition `strict`. With `take_configs` the nodes' configurations move
// out of `strict` rather than being copied.
CompiledGraph build_graph(json& strict, bool take_configs) {
  CompiledGraph graph;
  // strict_form has already checked or set the version, so it is set here without being read.
  graph.topology_version = kTopologyVersion;

  const json& name = json_member(strict, "name");
  if (!name.is_null()) {
    expect_string(name, "$.name");
    graph.name = name.get<std::string>();
  }

  const json& channels = json_member(strict, "channels");
  if (!channels.is_null()) {
    expect(channels, channels.is_object(), "$.channels", "an object");
    for (const auto& [channel_name, spec] : channels.items()) {
      const std::string path = "$.channels." + channel_name;
      expect(spec, spec.is_object(), path, "an object");
      ChannelSpec channel;
      channel.name = channel_name;
      const json& reducer = json_member(spec, "reducer");
      if (!reducer.is_null()) {
        expect_string(reducer, path + ".reducer");
        channel.reducer = reducer.get<std::string>();
      }
      // The default is copied with no type check, so any JSON value is accepted.
      channel.default_value = json_member(spec, "default");
      graph.channels.push_back(std::move(channel));
    }
  }

  json* nodes = nullptr;
  // find gives a mutable element, which configurations can move out of. json_member is only used
  // where a const view is enough.
  if (auto found = strict.find("nodes"); found != strict.end()) nodes = &*found;
  // A missing or non-object nodes member fails here, because expect with false always throws.
  // Below this line nodes is non-null and an object.
  if (!nodes || !nodes->is_object()) expect(nodes ? *nodes : json(), false, "$.nodes", "an object");
  for (auto& [node_name, spec] : nodes->items()) {
    const std::string path = "$.nodes." + node_name;
    check_node_name(node_name, path);
    expect(spec, spec.is_object(), path, "an object");
    NodeSpec node;
    node.name = node_name;
    const json& type = json_member(spec, "type");
    expect_string(type, path + ".type");
    node.type = type.get<std::string>();
    // A null config counts as absent.
    if (auto config = spec.find("config"); config != spec.end() && !config->is_null()) {
      expect(*config, config->is_object(), path + ".config", "an object");
      // Moving leaves a moved-from value in strict, so only callers that do not keep strict pass
      // true.
      node.config = take_configs ? std::move(*config) : *config;
    }
    const json& retry = json_member(spec, "retry_policy");
    if (!retry.is_null()) node.retry_policy = read_retry_policy(retry, path + ".retry_policy");
    graph.nodes.push_back(std::move(node));
  }

  const json& edges = json_member(strict, "edges");
  if (!edges.is_null()) {
    expect(edges, edges.is_array(), "$.edges", "an array");
    for (std::size_t i = 0; i < edges.size(); ++i)
      graph.edges.push_back(read_edge(edges[i], "$.edges[" + std::to_string(i) + "]"));
  }

  // One loop reads both interrupt lists through pointers to their fields. A list that is absent
  // leaves its field as it was.
  for (const auto& [key, target] : {std::pair{"interrupt_before", &graph.interrupt_before},
                                    std::pair{"interrupt_after", &graph.interrupt_after}}) {
    const json& list = json_member(strict, key);
    if (!list.is_null()) *target = string_list(list, std::string("$.") + key);
  }

  const json& retry = json_member(strict, "retry_policy");
  if (!retry.is_null()) graph.retry_policy = read_retry_policy(retry, "$.retry_policy");
  return graph;
}

}  // namespace

// Because the definition is taken by const reference, strict_form works on a copy.
json GraphCompiler::upgrade_to_latest(const json& definition) { return strict_form(definition); }

CompiledGraph GraphCompiler::compile(const json& definition, const NodeContext&) {
  json strict = upgrade_to_latest(definition);
  // Configurations are copied rather than moved, because strict is kept whole as graph.definition
  // on the next line.
  CompiledGraph graph = build_graph(strict, false);
  graph.definition = std::move(strict);
  // The index is built last, once nodes, edges and the definition are in place.
  graph.build_index();
  return graph;
}

// The definition is moved through both stages, so nested configurations are never copied. The
// graph's definition is left unset.
CompiledGraph compile_taking(json definition) {
  json strict = strict_form(std::move(definition));
  CompiledGraph graph = build_graph(strict, true);
  graph.build_index();
  return graph;
}

}  // namespace quillmar::graph
