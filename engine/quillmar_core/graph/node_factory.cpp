/*
 * Maps node type names to a factory function and a descriptive NodeTypeInfo, guarded by a
 * reader-writer mutex_ on a process-wide instance. The constructor first enters four types whose
 * factories build nodes that throw when run. It then calls register_builtin_node_types, whose
 * three-argument register_type calls replace those entries with working factories and their own
 * info. create copies a factory under a shared lock and calls it unlocked. type_info,
 * config_schema and node_effects read the descriptive side, and export_schema builds a JSON Schema
 * for whole graph definitions from every registered type's config schema.
 */
#include "quillmar_core/graph/node_factory.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "quillmar_core/errors.hpp"
#include "quillmar_core/graph/nodes/builtin_nodes.hpp"
#include "sorted_keys.hpp"

namespace quillmar::graph {

namespace {

// Stands in for a built-in node type whose implementation is not part of this build.
class UnavailableNode : public GraphNode {
 public:
  UnavailableNode(std::string name, std::string type) : name_(std::move(name)), type_(std::move(type)) {}
  // Throws on the first run, so a graph holding this node builds but fails when the node executes;
  // the co_return only makes the function a coroutine.
  asio::awaitable<NodeResult> run(NodeInput) override {
    throw std::runtime_error("node " + quote_text(name_) + ": node type " + quote_text(type_) +
                             " is not available in this build");
    co_return NodeResult{};
  }
  std::string get_name() override { return name_; }

 private:
  std::string name_;
  std::string type_;
};

// The returned factory ignores config and context and captures the type by value for the error
// message.
NodeFactoryFn unavailable(std::string type) {
  return [type](const std::string& name, const json&, const NodeContext&) {
    return std::make_unique<UnavailableNode>(name, type);
  };
}

json object_schema(json properties) {
  return json{{"type", "object"}, {"properties", std::move(properties)}};
}

}  // namespace

NodeFactory::NodeFactory() {
  entries_.emplace("llm_call",
                   Entry{unavailable("llm_call"),
                         NodeTypeInfo{"Calls the context's provider with the `messages` channel and appends the reply.",
                                      object_schema(json{{"model", {{"type", "string"}}},
                                                         {"instructions", {{"type", "string"}}},
                                                         {"temperature", {{"type", "number"}}},
                                                         {"max_tokens", {{"type", "integer"}}},
                                                         {"tools", {{"type", "boolean"}}}}),
                                      {"provider", "channels"}}});
  entries_.emplace("tool_dispatch",
                   Entry{unavailable("tool_dispatch"),
                         NodeTypeInfo{"Runs the tool calls of the last assistant message and appends their results.",
                                      object_schema(json::object()),
                                      {"tools", "channels"}}});
  entries_.emplace("intent_classifier",
                   Entry{unavailable("intent_classifier"),
                         NodeTypeInfo{"Asks the provider to pick one of `intents` and writes it to `output_channel`.",
                                      object_schema(json{{"intents", {{"type", "array"}, {"items", {{"type", "string"}}}}},
                                                         {"output_channel", {{"type", "string"}}}}),
                                      {"provider", "channels"}}});
  entries_.emplace("subgraph",
                   Entry{unavailable("subgraph"),
                         NodeTypeInfo{"Runs a nested graph definition on the parent's channels.",
                                      object_schema(json{{"definition", {{"type", "object"}}}}),
                                      {"provider", "tools", "channels"}}});
  // Runs last so that its insert_or_assign calls overwrite the four entries above.
  register_builtin_node_types(*this);
}

NodeFactory& NodeFactory::instance() {
  // A function-local static, initialized once and thread-safely on the first call.
  static NodeFactory factory;
  return factory;
}

// Replaces only the factory of a known type and keeps its info; a new type gets an empty
// NodeTypeInfo.
void NodeFactory::register_type(const std::string& type, NodeFactoryFn factory) {
  std::unique_lock lock(mutex_);
  auto it = entries_.find(type);
  if (it != entries_.end()) {
    it->second.factory = std::move(factory);
  } else {
    entries_.emplace(type, Entry{std::move(factory), NodeTypeInfo{}});
  }
}

void NodeFactory::register_type(const std::string& type, NodeFactoryFn factory, NodeTypeInfo info) {
  std::unique_lock lock(mutex_);
  // Replaces factory and info together, so the last registration of a type wins.
  entries_.insert_or_assign(type, Entry{std::move(factory), std::move(info)});
}

bool NodeFactory::has_type(const std::string& type) const {
  std::shared_lock lock(mutex_);
  return entries_.count(type) > 0;
}

std::vector<std::string> NodeFactory::types() const {
  return sorted_keys(entries_, mutex_);
}

std::optional<NodeTypeInfo> NodeFactory::type_info(const std::string& type) const {
  std::shared_lock lock(mutex_);
  auto it = entries_.find(type);
  if (it == entries_.end()) return std::nullopt;
  return it->second.info;
}

json NodeFactory::config_schema(const std::string& type) const {
  auto info = type_info(type);
  if (!info) throw std::invalid_argument("unknown node type " + quote_text(type));
  // A schema that is not a non-empty object, such as {} or an array, is reported as null JSON.
  return info->config_schema.is_object() && !info->config_schema.empty() ? info->config_schema : json();
}

json NodeFactory::node_effects(const std::string& type) const {
  auto info = type_info(type);
  if (!info) throw std::invalid_argument("unknown node type " + quote_text(type));
  // Example: effects {"tools", "channels"} give {"uses": ["tools", "channels"]}; no effects give
  // null.
  if (info->effects.empty()) return json();
  json uses = json::array();
  for (const auto& effect : info->effects) uses.push_back(effect);
  return json{{"uses", std::move(uses)}};
}

std::unique_ptr<GraphNode> NodeFactory::create(const std::string& type, const std::string& name, const json& config,
                                               const NodeContext& ctx) const {
  // The factory is copied out so it runs without the lock held; a factory that registered a type
  // itself would otherwise wait for an exclusive lock while its own thread holds a shared one.
  NodeFactoryFn factory;
  {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(type);
    if (it == entries_.end()) throw std::runtime_error("unknown node type " + quote_text(type) + " for node " +
                                                       quote_text(name));
    factory = it->second.factory;
  }
  // An entry can hold an empty std::function when register_type was passed one.
  if (!factory) throw std::runtime_error("node type " + quote_text(type) + " has no factory");
  auto node = factory(name, config, ctx);
  if (!node) throw std::runtime_error("the factory of node type " + quote_text(type) + " returned no node for " +
                                      quote_text(name));
  return node;
}

json NodeFactory::export_schema() const {
  std::vector<std::pair<std::string, NodeTypeInfo>> entries;
  {
    std::shared_lock lock(mutex_);
    // Only the infos are copied under the lock; sorting and schema building happen after it is
    // released.
    for (const auto& [type, entry] : entries_) entries.emplace_back(type, entry.info);
  }
  // Sorting by type name gives the enum and allOf lists a fixed alphabetical order, whatever order
  // entries_ iterates in.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  json type_enum = json::array();
  json per_type = json::array();
  for (const auto& [type, info] : entries) {
    type_enum.push_back(type);
    // Each type with a non-empty object schema adds an if/then rule: a node whose type equals that
    // name must have a config matching the schema. Types without one accept any config object.
    if (info.config_schema.is_object() && !info.config_schema.empty())
      per_type.push_back(json{{"if", {{"properties", {{"type", {{"const", type}}}}}}},
                              {"then", {{"properties", {{"config", info.config_schema}}}}}});
  }

  // Node names must be non-empty and may not begin with two underscores.
  const json node_name = json{{"type", "string"}, {"minLength", 1}, {"not", {{"pattern", "^__"}}}};
  // Every retry field is optional, but additionalProperties false rejects any key not listed.
  const json retry_policy = json{{"type", "object"},
                                 {"properties",
                                  {{"max_retries", {{"type", "integer"}, {"minimum", 0}}},
                                   {"initial_delay_ms", {{"type", "integer"}, {"minimum", 0}}},
                                   {"backoff_multiplier", {{"type", "number"}}},
                                   {"max_delay_ms", {{"type", "integer"}, {"minimum", 0}}},
                                   {"jitter_pct", {{"type", "number"}, {"minimum", 0}}}}},
                                 {"additionalProperties", false}};
  json node = json{{"type", "object"},
                   {"required", json::array({"type"})},
                   {"properties",
                    {{"type", {{"enum", type_enum}}},
                     {"config", {{"type", "object"}}},
                     {"retry_policy", {{"$ref", "#/$defs/retry_policy"}}}}}};
  // allOf is set only when some type has a schema, because draft 2020-12 requires allOf to be a
  // non-empty array.
  if (!per_type.empty()) node["allOf"] = per_type;

  // Forbidding condition keeps a plain edge from also matching the conditional shape, which
  // requires it, so oneOf sees one match.
  const json plain = json{{"type", "object"},
                          {"required", json::array({"from", "to"})},
                          {"properties", {{"from", {{"type", "string"}}}, {"to", {{"type", "string"}}}}},
                          {"not", {{"required", json::array({"condition"})}}}};
  const json conditional = json{{"type", "object"},
                                {"required", json::array({"from", "condition", "routes"})},
                                {"properties",
                                 {{"from", {{"type", "string"}}},
                                  {"condition", {{"type", "string"}}},
                                  {"routes", {{"type", "object"}, {"additionalProperties", {{"type", "string"}}}}},
                                  {"channel", {{"type", "string"}}}}}};
  // A barrier edge differs from a plain one by its from being a non-empty array, e.g. {"from":
  // ["a", "b"], "to": "c"}; a string from can only match plain or conditional.
  const json barrier = json{{"type", "object"},
                            {"required", json::array({"from", "to"})},
                            {"properties",
                             {{"from", {{"type", "array"}, {"items", {{"type", "string"}}}, {"minItems", 1}}},
                              {"to", {{"type", "string"}}}}}};

  // The root requires topology_version 1, nodes and edges. nodes is an object keyed by node name
  // whose values follow $defs/node, and retry_policy is shared by the root and each node through
  // $defs.
  return json{
      {"$schema", "https://json-schema.org/draft/2020-12/schema"},
      {"title", "quillmar graph definition, topology version 1"},
      {"type", "object"},
      {"required", json::array({"topology_version", "nodes", "edges"})},
      {"properties",
       {{"topology_version", {{"const", 1}}},
        {"name", {{"type", "string"}}},
        {"channels",
         {{"type", "object"},
          {"additionalProperties",
           {{"type", "object"}, {"properties", {{"reducer", {{"type", "string"}}}, {"default", json::object()}}}}}}},
        {"nodes", {{"type", "object"}, {"propertyNames", node_name}, {"additionalProperties", {{"$ref", "#/$defs/node"}}}}},
        {"edges", {{"type", "array"}, {"items", {{"$ref", "#/$defs/edge"}}}}},
        {"interrupt_before", {{"type", "array"}, {"items", {{"type", "string"}}}}},
        {"interrupt_after", {{"type", "array"}, {"items", {{"type", "string"}}}}},
        {"retry_policy", {{"$ref", "#/$defs/retry_policy"}}}}},
      {"$defs",
       {{"node", node},
        {"edge", {{"oneOf", {plain, conditional, barrier}}}},
        {"retry_policy", retry_policy}}}};
}

}  // namespace quillmar::graph
