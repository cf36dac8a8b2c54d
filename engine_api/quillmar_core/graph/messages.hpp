#pragma once
// Chat messages in the wire shape kept by the `messages` channel.
#include <vector>

#include "quillmar_core/chat.hpp"
#include "quillmar_core/json.hpp"

namespace quillmar::graph {

// {"role", "content", "tool_calls": [{"id", "type": "function", "function": {"name", "arguments"}}],
//  "tool_call_id", "tool_name", "image_urls"}; empty optional members are left out.
json message_to_json(const ChatMessage& message);
// Reads the same shape; missing members read as empty. A non-object gives an empty message.
ChatMessage message_from_json(const json& value);
// A message per element of an array; anything else gives no messages.
std::vector<ChatMessage> messages_from_json(const json& value);

}  // namespace quillmar::graph
