/*
 * Converts a ChatMessage to and from the JSON a ledger record holds. It builds on the graph
 * layer's message conversion and adds reasoning, is_error and cache_breakpoint only when they are
 * set.
 */
#include "record_message.hpp"

#include "quillmar_core/graph/messages.hpp"

namespace quillmar::ledger {

json message_json(const ChatMessage& message) {
  json out = graph::message_to_json(message);
  if (!message.reasoning.empty()) json_append_member(out, "reasoning", message.reasoning);
  if (message.is_error) json_append_member(out, "is_error", true);
  if (message.cache_breakpoint) json_append_member(out, "cache_breakpoint", true);
  return out;
}

ChatMessage message_from_json(const json& value) {
  ChatMessage message = graph::message_from_json(value);
  const json& reasoning = json_member(value, "reasoning");
  // A reasoning member that is not a string is ignored, so the field stays as
  // graph::message_from_json returned it.
  if (reasoning.is_string()) message.reasoning = reasoning.get<std::string>();
  // Only a member equal to true sets a flag. An absent member, which message_json writes for a
  // false flag, leaves it false.
  message.is_error = json_member(value, "is_error") == true;
  message.cache_breakpoint = json_member(value, "cache_breakpoint") == true;
  return message;
}

}  // namespace quillmar::ledger
