#pragma once
// The JSON text of stored checkpoint rows. It is standard JSON, except that non-finite numbers are
// written as the bare words NaN, Infinity and -Infinity (as Python's json module writes them), so
// that a stored value reads back exactly as it was saved.
#include <string>
#include <string_view>

#include "quillmar_core/json.hpp"

namespace quillmar::graph {

// Throws json::type_error for a string that is not UTF-8, JsonDepthError for a value nested deeper
// than kMaxJsonWalkDepth (counting the `depth` levels it sits inside of).
std::string stored_json_text(const json& value, std::size_t depth = 0);

// Reads standard JSON, and NaN, Infinity and -Infinity in number position. `value` is set and true
// returned on success; false for malformed text. Text nested deeper than kMaxJsonWalkDepth throws
// JsonDepthError.
bool parse_stored_json(std::string_view text, json& value);

// Makes `value` what parsing its stored text gives back: every integer without a sign unsigned, every
// NaN a quiet one.
void read_back_form(json& value);

}  // namespace quillmar::graph
