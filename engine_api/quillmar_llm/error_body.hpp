#pragma once
// Reading a server's error reply: its JSON document, its message, and the excerpt of it that an
// exception message quotes.
#include <string>
#include <string_view>
#include <vector>

#include "quillmar_core/json.hpp"

namespace quillmar::llm {

// The JSON document of a server's error body, read for its message only: a discarded value when the
// body is no JSON object or array, is nested deeper than the engine reads JSON, or would take more
// memory than a reply of the default body limit may.
json error_body_document(std::string_view body);

// The message of a JSON error member: the member itself when it is a string, else its `message`
// string; empty when it has none.
std::string error_member_message(const json& error);

// A single-line excerpt of a server's error body (the message of its JSON `error` member when it has
// one), fit for an exception message: outside_error_text with `secrets`, control characters as
// spaces.
std::string error_excerpt(std::string_view body, const std::vector<std::string>& secrets = {});

}  // namespace quillmar::llm
