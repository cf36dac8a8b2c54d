/*
 * Converts chat messages to and from JSON. message_to_json writes role and content, puts tool
 * calls in a nested function object, and adds the optional fields only when they are set. The
 * readers accept loosely shaped input, falling back to empty values for members that are absent or
 * of the wrong type.
 */
#include "quillmar_core/graph/messages.hpp"

namespace quillmar::graph {
namespace {

// Gives empty text for a member that is not a string.
std::string string_member(const json& object, std::string_view key) {
  const json& member = json_member(object, key);
  return member.is_string() ? member.get<std::string>() : std::string();
}

// Content may be a string or an array of content parts; text parts are joined.
std::string content_text(const json& content) {
  // Parts of other types are skipped, and content of any other kind gives an empty string; for
  // example, text parts "a", an image, and "b" give "ab".
  if (content.is_string()) return content.get<std::string>();
  std::string text;
  if (content.is_array()) {
    for (const auto& part : content) {
      if (json_member(part, "type") == "text") text += string_member(part, "text");
    }
  }
  return text;
}

}  // namespace

json message_to_json(const ChatMessage& message) {
  json out = json::object();
  json_append_member(out, "role", message.role);
  json_append_member(out, "content", message.content);
  // Each call becomes {"id", "type": "function", "function": {"name", "arguments"}}.
  if (!message.tool_calls.empty()) {
    json calls = json::array();
    for (const auto& call : message.tool_calls) {
      json function = json::object();
      json_append_member(function, "name", call.name);
      json_append_member(function, "arguments", call.arguments);
      json entry = json::object();
      json_append_member(entry, "id", call.id);
      json_append_member(entry, "type", "function");
      json_append_member(entry, "function", std::move(function));
      calls.push_back(std::move(entry));
    }
    json_append_member(out, "tool_calls", std::move(calls));
  }
  if (!message.tool_call_id.empty()) json_append_member(out, "tool_call_id", message.tool_call_id);
  if (!message.tool_name.empty()) json_append_member(out, "tool_name", message.tool_name);
  if (!message.image_urls.empty()) json_append_member(out, "image_urls", message.image_urls);
  return out;
}

// Anything but an object reads as a default message. Arguments given as a string are taken as they
// are, null gives an empty string, and any other JSON is kept as its dump text.
ChatMessage message_from_json(const json& value) {
  ChatMessage message;
  if (!value.is_object()) return message;
  message.role = string_member(value, "role");
  message.content = content_text(json_member(value, "content"));
  const json& calls = json_member(value, "tool_calls");
  if (calls.is_array()) {
    for (const auto& entry : calls) {
      ToolCall call;
      call.id = string_member(entry, "id");
      const json& function = json_member(entry, "function");
      call.name = string_member(function, "name");
      const json& arguments = json_member(function, "arguments");
      call.arguments = arguments.is_string() ? arguments.get<std::string>()
                       : arguments.is_null() ? std::string()
                                             : arguments.dump();
      message.tool_calls.push_back(std::move(call));
    }
  }
  message.tool_call_id = string_member(value, "tool_call_id");
  message.tool_name = string_member(value, "tool_name");
  const json& images = json_member(value, "image_urls");
  if (images.is_array()) {
    // Image entries that are not strings are skipped.
    for (const auto& url : images)
      if (url.is_string()) message.image_urls.push_back(url.get<std::string>());
  }
  return message;
}

std::vector<ChatMessage> messages_from_json(const json& value) {
  std::vector<ChatMessage> messages;
  // A value that is not an array gives no messages.
  if (!value.is_array()) return messages;
  messages.reserve(value.size());
  for (const auto& entry : value) messages.push_back(message_from_json(entry));
  return messages;
}

}  // namespace quillmar::graph
