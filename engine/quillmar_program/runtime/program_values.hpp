#pragma once
// What a program value may be: JSON that the program's records can hold and read back (finite
// numbers, UTF-8 text, at most kMaxProgramValueDepth levels) within a size in canonical bytes.
// Values are measured before they are made: a step's input is measured from its references.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "quillmar_core/json.hpp"
#include "quillmar_program/runtime.hpp"

namespace quillmar::program::detail {

// Why a value cannot be a program value. `code` is VALUE_TOO_LARGE, VALUE_TOO_DEEP or
// VALUE_NOT_JSON; `path` is the JSON pointer of the offending member ("" for a size).
class ValueRefusal : public std::runtime_error {
 public:
  ValueRefusal(std::string code, std::string problem, std::uint64_t limit);
  std::string code;
  std::string problem;  // "is larger than 16777216 bytes", "holds NaN or an infinity", ...
  std::uint64_t limit;  // of the size or depth; 0 otherwise
  std::string path;
};

// The canonical size of `value` in bytes. Throws ValueRefusal for a value that is not a program
// value, or as soon as the size passes `max_bytes` (having walked no more than that).
// `wrapping_levels` are containers the runtime puts around program values (a step's channel
// object, its data): they do not count against kMaxProgramValueDepth.
std::uint64_t measure_value(const json& value, std::uint64_t max_bytes, std::size_t wrapping_levels = 0);

// The same for the value that resolving `value` against `context` makes ({"$ref": pointer} and
// {"$literal": x} as the runtime resolves them), without making it.
std::uint64_t measure_resolved(const json& value, const json& context, std::uint64_t max_bytes,
                               std::size_t wrapping_levels = 0);

// The member at `tokens` inside `root`, or null.
const json& lookup_pointer(const json& root, const std::vector<std::string>& tokens);

// "<what> <problem>[ at <path>]".
std::string refusal_text(const std::string& what, const ValueRefusal& refusal);

}  // namespace quillmar::program::detail
