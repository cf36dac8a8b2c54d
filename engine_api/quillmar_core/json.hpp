#pragma once
// The engine's JSON value and the few helpers every library uses with it.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quillmar_core/json_object_map.hpp"

namespace quillmar {

// Objects keep insertion order and hold one value per key; looking a key up in a large object
// goes through a hash index.
using json = nlohmann::basic_json<JsonObjectMap>;

}  // namespace quillmar

// nlohmann's own destruction flattens a value into a vector it allocates, inside the noexcept
// destructor: with memory exhausted that allocation would end the process. The engine's values
// destroy their members in place instead, allocating nothing. This recurses as deep as the value
// nests, which the depth limits below bound, as they bound copying.
template <>
void quillmar::json::json_value::destroy(nlohmann::detail::value_t t);

namespace quillmar {

// The member `key` of an object, or a shared null when it is absent or `value` is not an object.
// Never inserts.
const json& json_member(const json& value, std::string_view key);

// Appends `key: member` to an object without looking for an existing key. The caller guarantees
// that `key` is not present yet.
void json_append_member(json& object, std::string key, json member);

// Appends a text that stands for `value` in an index of values: values equal as JSON (numbers by
// exact value, so 1 and 1.0 alike; objects member by member in order) get the same text, other
// values other texts. Returns false for a value holding NaN, which equals nothing.
bool append_json_value_key(std::string& out, const json& value);

// The deepest JSON value the engine takes in: text parsed from outside (replies, tool arguments,
// stored documents) and values converted from Python hold at most this many containers open.
inline constexpr std::size_t kMaxJsonDepth = 1000;

// The deepest value a recursive walk goes into (canonical and stored text, hook mappers and
// predicates, comparisons), and the deepest text the engine reads back from its own documents
// (checkpoint rows): an accepted value plus the envelopes that wrap it. nlohmann's own copy, dump
// and comparison recurse too, which is why no deeper value may ever be built.
inline constexpr std::size_t kMaxJsonWalkDepth = 2 * kMaxJsonDepth;

// A JSON text or value nested deeper than the limit that applies to it. The bindings raise it as
// RecursionError.
class JsonDepthError : public std::runtime_error {
 public:
  explicit JsonDepthError(std::size_t limit);
};

// Calls `visit(index, byte, depth)` for every byte of the JSON text outside strings, `depth` being
// the number of containers open after that byte; stops early when `visit` returns false. Says
// nothing about the text's syntax.
template <class Visit>
void scan_json_structure(std::string_view text, Visit&& visit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c == '[' || c == '{') {
      ++depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
    if (!visit(i, c, depth)) return;
  }
}

// Whether no container in the JSON text opens deeper than `limit`; strings are skipped. Says
// nothing about the text's syntax.
bool json_nesting_within(std::string_view text, std::size_t limit);

// json::parse of `text` after refusing, with JsonDepthError, text nested deeper than `max_depth`,
// so no deeper value is ever built. Every parse of text that comes from outside goes through it.
// With `allow_exceptions` false, malformed text gives a discarded value as json::parse does.
json parse_json(std::string_view text, bool allow_exceptions = true, std::size_t max_depth = kMaxJsonDepth);

// Called by recursive walks on entering a container `depth` levels down (the outermost is 1):
// throws JsonDepthError past kMaxJsonWalkDepth.
inline void enter_json_level(std::size_t depth) {
  if (depth > kMaxJsonWalkDepth) throw JsonDepthError(kMaxJsonWalkDepth);
}

}  // namespace quillmar
