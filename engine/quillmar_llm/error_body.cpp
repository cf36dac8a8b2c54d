/*
 * Turns an HTTP error reply into a one-line excerpt. A JSON body's error string or error.message
 * string is used when present, otherwise the whole body. The chosen text goes through
 * outside_error_text with the given secrets, and every byte below 0x20 then becomes a space.
 */
#include "quillmar_llm/error_body.hpp"

#include "quillmar_core/json_memory.hpp"
#include "quillmar_core/redact.hpp"
#include "quillmar_llm/http_client.hpp"

namespace quillmar::llm {

json error_body_document(std::string_view body) {
  const std::size_t start = body.find_first_not_of(" \t\r\n");
  // Only bodies that open with an object or array and nest no deeper than kMaxJsonDepth reach the
  // parser; anything else is read as text.
  if (start == std::string_view::npos || (body[start] != '{' && body[start] != '[') ||
      !json_nesting_within(body, kMaxJsonDepth))
    return json(json::value_t::discarded);
  try {
    return parse_reply_json(body, HttpOptions{}.max_body_bytes, "the server");
  } catch (const JsonMemoryError&) {
    return json(json::value_t::discarded);  // read as text, as any body that is no JSON error
  }
}

std::string error_member_message(const json& error) {
  if (error.is_string()) return error.get<std::string>();
  const json& message = json_member(error, "message");
  return message.is_string() ? message.get<std::string>() : std::string();
}

std::string error_excerpt(std::string_view body, const std::vector<std::string>& secrets) {
  const std::string message = error_member_message(json_member(error_body_document(body), "error"));
  std::string text = outside_error_text(message.empty() ? body : std::string_view(message), secrets);
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return text;
}

}  // namespace quillmar::llm
