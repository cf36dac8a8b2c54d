/*
 * Registers the four built-in node types, each with its working factory, a description, a JSON
 * Schema for its config and the effects it uses. The helpers in the anonymous namespace only
 * assemble those schemas. Because each call passes a NodeTypeInfo, it replaces any earlier entry
 * of the same type, including those NodeFactory's constructor entered before calling this.
 */
#include "quillmar_core/graph/nodes/builtin_nodes.hpp"

namespace quillmar::graph {
namespace {

json schema(json properties, json required = json::array()) {
  json out = json::object();
  json_append_member(out, "type", "object");
  json_append_member(out, "properties", std::move(properties));
  // required is omitted when empty, so schemas without required keys carry no "required" member.
  if (!required.empty()) json_append_member(out, "required", std::move(required));
  return out;
}

json string_schema() { return json{{"type", "string"}}; }
json name_schema() { return json{{"type", "string"}, {"minLength", 1}}; }
json names_schema() { return json{{"type", "array"}, {"items", string_schema()}}; }

json channel_map_schema() {
  // A channel map is either an object mapping channel names to non-empty names or an array of
  // non-empty names.
  return json{{"oneOf", json::array({json{{"type", "object"}, {"additionalProperties", name_schema()}},
                                     json{{"type", "array"}, {"items", name_schema()}}})}};
}

}  // namespace

void register_builtin_node_types(NodeFactory& factory) {
  // For llm_call, max_tokens accepts -1 upward, as make_llm_call_node does, and tools is either a
  // boolean or a list of tool names.
  factory.register_type(
      "llm_call", make_llm_call_node,
      NodeTypeInfo{"Calls the context's provider with the `messages` channel (after the system instructions) and "
                   "the context's tool definitions, and appends the reply to `messages`.",
                   schema(json{{"model", string_schema()},
                               {"instructions", string_schema()},
                               {"temperature", {{"type", "number"}}},
                               {"max_tokens", {{"type", "integer"}, {"minimum", -1}}},
                               {"tools", {{"oneOf", json::array({json{{"type", "boolean"}}, names_schema()})}}}}),
                   {"provider", "channels"}});
  factory.register_type(
      "tool_dispatch", make_tool_dispatch_node,
      NodeTypeInfo{"Runs the tool calls of the last assistant message with the context's tools that were offered "
                   "(`tools`, by default those the graph's llm_call nodes offer) and appends one tool message per "
                   "call to `messages`, in the calls' order.",
                   schema(json{{"tools", names_schema()}}), {"tools", "channels"}});
  // intents needs at least one entry and is the only required key, matching
  // make_intent_classifier_node's own check.
  factory.register_type(
      "intent_classifier", make_intent_classifier_node,
      NodeTypeInfo{"Asks the provider which of `intents` the last user message has and writes it to `channel` "
                   "(default `route`), for a `route_channel` edge to branch on.",
                   schema(json{{"intents", {{"type", "array"}, {"items", name_schema()}, {"minItems", 1}}},
                               {"channel", name_schema()},
                               {"default_intent", string_schema()},
                               {"model", string_schema()},
                               {"instructions", string_schema()}},
                          json::array({"intents"})),
                   {"provider", "channels"}});
  // subgraph requires definition; max_steps, when given, must be at least 1.
  factory.register_type(
      "subgraph", make_subgraph_node,
      NodeTypeInfo{"Runs the nested graph `definition` with the parent's context, its channels mapped in from and "
                   "out to the parent's.",
                   schema(json{{"definition", {{"type", "object"}}},
                               {"inputs", channel_map_schema()},
                               {"outputs", channel_map_schema()},
                               {"max_steps", {{"type", "integer"}, {"minimum", 1}}}},
                          json::array({"definition"})),
                   {"provider", "tools", "channels"}});
}

}  // namespace quillmar::graph
