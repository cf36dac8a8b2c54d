/*
 * Helpers around the engine's json type: freeing a value's heap storage, null-safe member lookup,
 * member appending, a type-tagged text key for a value, and parsing that rejects over-deep text
 * before the parser sees it.
 */
#include "quillmar_core/json.hpp"

#include <cmath>
#include <cstdint>
#include <memory>
#include <type_traits>

template <>
void quillmar::json::json_value::destroy(nlohmann::detail::value_t t) {
  using nlohmann::detail::value_t;
  // Frees one held pointer through std::allocator and nulls it, so a null pointer or a second
  // destroy of the same value does nothing.
  auto release = [](auto*& held) {
    using Held = std::remove_reference_t<decltype(*held)>;
    if (held == nullptr) return;
    std::allocator<Held> alloc;
    std::allocator_traits<std::allocator<Held>>::destroy(alloc, held);
    std::allocator_traits<std::allocator<Held>>::deallocate(alloc, held, 1);
    held = nullptr;
  };
  switch (t) {
    case value_t::object: release(object); break;
    case value_t::array: release(array); break;
    case value_t::string: release(string); break;
    case value_t::binary: release(binary); break;
    default: break;
  }
}

namespace quillmar {

const json& json_member(const json& value, std::string_view key) {
  static const json null_value;
  // Non-objects and missing keys both yield the one static null, so the returned reference stays
  // valid for every caller.
  if (!value.is_object()) return null_value;
  auto it = value.find(key);
  return it == value.end() ? null_value : *it;
}

void json_append_member(json& object, std::string key, json member) {
  // Any non-object value, null included, is replaced by an empty object before the member is
  // added.
  if (!object.is_object()) object = json::object();
  object.get_ref<json::object_t&>().append(std::move(key), std::move(member));
}

namespace {

void append_sized(std::string& out, std::string_view text) {
  out += std::to_string(text.size());
  out += ':';
  out += text;
}

}  // namespace

bool append_json_value_key(std::string& out, const json& value) {
  switch (value.type()) {
    case json::value_t::null: out += 'n'; return true;
    case json::value_t::boolean: out += value.get<bool>() ? 't' : 'f'; return true;
    case json::value_t::number_integer: out += 'i' + std::to_string(value.get<std::int64_t>()); return true;
    case json::value_t::number_unsigned: out += 'i' + std::to_string(value.get<std::uint64_t>()); return true;
    case json::value_t::number_float: {
      const double d = value.get<double>();
      // NaN has no key. false is returned with out already holding part of the key, so the caller
      // must drop it; arrays and objects pass the failure upward.
      if (std::isnan(d)) return false;
      // Whole numbers an integer can hold read as that integer (2^63 and 2^64 are exact doubles).
      if (d == std::trunc(d) && d >= -9223372036854775808.0 && d < 18446744073709551616.0) {
        // For example, 2.0 gives "i2", the same as integer 2, and -3.0 gives "i-3". 2.5 takes the
        // else branch as "d2.5". Infinity is whole but fails the range test, so it gives "dinf".
        out += 'i' + (d < 0 ? std::to_string(static_cast<std::int64_t>(d)) : std::to_string(static_cast<std::uint64_t>(d)));
      } else {
        out += 'd' + (std::isinf(d) ? std::string(d > 0 ? "inf" : "-inf") : json(d).dump());
      }
      return true;
    }
    // Strings and keys carry their length, so commas or colons inside them cannot pass for
    // structure. For example, {"a":[1,2.5]} becomes {1:a[i1,d2.5,],}.
    case json::value_t::string: out += 's'; append_sized(out, value.get_ref<const std::string&>()); return true;
    case json::value_t::array:
      out += '[';
      for (const json& item : value) {
        if (!append_json_value_key(out, item)) return false;
        out += ',';
      }
      out += ']';
      return true;
    case json::value_t::object:
      out += '{';
      for (const auto& [key, member] : value.get_ref<const json::object_t&>()) {
        append_sized(out, key);
        if (!append_json_value_key(out, member)) return false;
        out += ',';
      }
      out += '}';
      return true;
    default:  // binary: never built by the engine
      out += 'b';
      append_sized(out, value.dump());
      return true;
  }
}

JsonDepthError::JsonDepthError(std::size_t limit)
    : std::runtime_error("JSON nested too deep: more than " + std::to_string(limit) + " levels") {}

bool json_nesting_within(std::string_view text, std::size_t limit) {
  bool within = true;
  scan_json_structure(text, [&](std::size_t, char, std::size_t depth) { return within = depth <= limit; });
  return within;
}

json parse_json(std::string_view text, bool allow_exceptions, std::size_t max_depth) {
  // Depth is checked on the raw text first, so over-deep input throws JsonDepthError before the
  // parser recurses into it. With allow_exceptions false, other syntax errors give a discarded
  // value instead of throwing.
  if (!json_nesting_within(text, max_depth)) throw JsonDepthError(max_depth);
  return json::parse(text.begin(), text.end(), nullptr, allow_exceptions);
}

}  // namespace quillmar
