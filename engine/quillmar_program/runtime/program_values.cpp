/*
 * Measures how many canonical bytes a JSON value takes, or the value that resolving its {"$ref"}
 * and {"$literal"} wrappers against a context would make, without building it. Measure walks the
 * value depth first and adds each token's canonical length to one running count. That count throws
 * as soon as it passes max_bytes, and the walk also refuses non-finite numbers, invalid UTF-8,
 * binary data and nesting past the depth allowance. As a refusal unwinds through within(), each
 * enclosing member puts its name or index in front of the refusal's path. lookup_pointer follows
 * pointer tokens for references, and refusal_text turns a refusal into a message.
 */
#include "runtime/program_values.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <type_traits>

#include "program_document.hpp"
#include "quillmar_core/canonical.hpp"
#include "quillmar_core/utf8.hpp"

namespace quillmar::program::detail {
namespace {

// "~" and "/" escaped as a JSON pointer token.
std::string pointer_token(std::string_view key) {
  // The leading "/" makes the result a whole pointer segment; each character is escaped on its
  // own, so "a/b~c" becomes "/a~1b~0c".
  std::string out = "/";
  for (char c : key) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out.push_back(c);
  }
  return out;
}

class Measure {
 public:
  Measure(std::uint64_t max_bytes, std::size_t wrapping_levels)
      : max_bytes_(max_bytes), wrapping_levels_(wrapping_levels) {}

  std::uint64_t bytes() const { return bytes_; }

  // `depth`: the levels of containers around `value` in the resolved value.
  void value(const json& value, std::size_t depth) {
    switch (value.type()) {
      // null counts 4 bytes for "null"; the next line counts 4 for "true" and 5 for "false".
      case json::value_t::null: add(4); break;
      case json::value_t::boolean: add(value.get<bool>() ? 4 : 5); break;
      // Integers count their decimal digits, with the sign: -42 counts 3.
      case json::value_t::number_integer: add(std::to_string(value.get<std::int64_t>()).size()); break;
      case json::value_t::number_unsigned: add(std::to_string(value.get<std::uint64_t>()).size()); break;
      case json::value_t::number_float: {
        const double d = value.get<double>();
        // The limit is 0 because this refusal is about the kind of value, not a size or depth.
        if (!std::isfinite(d)) throw ValueRefusal("VALUE_NOT_JSON", "holds NaN or an infinity", 0);
        // A float counts as many bytes as the JSON library's dump of it.
        add(json(d).dump().size());
        break;
      }
      case json::value_t::string: text(value.get_ref<const std::string&>(), "holds text"); break;
      case json::value_t::array:
      case json::value_t::object:
        container(value, depth, [&](const json& member) { this->value(member, depth + 1); });
        break;
      // Any other type, such as binary, is refused.
      default: throw ValueRefusal("VALUE_NOT_JSON", "holds binary data", 0);
    }
  }

  // Works like value(), but reference and literal wrappers are measured as what they stand for;
  // arrays and ordinary objects have their members resolved too.
  void resolved(const json& value, const json& context, std::size_t depth) {
    auto members = [&](const json& member) { resolved(member, context, depth + 1); };
    if (value.is_array()) return container(value, depth, members);
    if (!value.is_object()) return this->value(value, depth);
    // Only an object whose single member is "$ref" with a string value is a reference. A pointer
    // that does not parse, or names nothing, measures as null (4 bytes).
    if (value.size() == 1 && value.contains("$ref") && value["$ref"].is_string()) {
      auto tokens = pointer_tokens(value["$ref"].get<std::string>());
      // The referenced value is measured with value(), not resolved(), so wrappers inside it are
      // counted as written.
      return this->value(tokens ? lookup_pointer(context, *tokens) : json(), depth);
    }
    // A literal's content is measured as it stands, never resolved. Any other object, such as
    // {"$ref": 5} or one with extra keys, falls through as an ordinary object.
    if (value.size() == 1 && value.contains("$literal")) return this->value(value["$literal"], depth);
    container(value, depth, members);
  }

 private:
  // An array or object at `depth`: its brackets and separators, then each member through `member`
  // (object keys counted here).
  template <typename Member>
  void container(const json& value, std::size_t depth, Member&& member) {
    // The depth is checked before anything is added, so a too-deep container is refused as
    // VALUE_TOO_DEEP even when it would also pass the size.
    enter(depth);
    // Brackets plus separators: [] counts 2, and [1,2,3] counts 1 + 3 = 4 for "[", two commas and
    // "]". For objects, each key's colon is added below.
    add(value.empty() ? 2 : 1 + value.size());
    if (value.is_array()) {
      for (std::size_t i = 0; i < value.size(); ++i) within(i, [&] { member(value[i]); });
      return;
    }
    for (const auto& [key, item] : value.items()) {
      within(key, [&] {
        // The key is checked inside within(), so a key that is not UTF-8 is reported at that
        // member's path.
        text(key, "has a key");
        add(1);
        member(item);
      });
    }
  }

  void add(std::uint64_t n) {
    bytes_ += n;
    if (bytes_ > max_bytes_)
      throw ValueRefusal("VALUE_TOO_LARGE", "is larger than " + std::to_string(max_bytes_) + " bytes", max_bytes_);
  }

  void text(const std::string& s, const char* what) {
    if (invalid_utf8_offset(s) != std::string_view::npos)
      throw ValueRefusal("VALUE_NOT_JSON", std::string(what) + " that is not valid UTF-8", 0);
    add(canonical_string_size(s));
  }

  void enter(std::size_t depth) const {
    // Depth 0 is the outermost value, and a container at depth d makes d + 1 levels. The wrapping
    // levels raise the allowance, but the refusal reports kMaxProgramValueDepth alone. With 2
    // wrapping levels, a container at depth kMaxProgramValueDepth + 1 passes and one at
    // kMaxProgramValueDepth + 2 is refused.
    if (depth + 1 > kMaxProgramValueDepth + wrapping_levels_)
      throw ValueRefusal("VALUE_TOO_DEEP", "is nested deeper than " + std::to_string(kMaxProgramValueDepth) + " levels",
                         kMaxProgramValueDepth);
  }

  // Runs `step` for the member `key` (a name or an index), naming it in the path of a refusal that
  // concerns a member.
  template <typename Key, typename Step>
  static void within(const Key& key, Step&& step) {
    try {
      step();
    } catch (ValueRefusal& refusal) {
      // A size refusal keeps an empty path because it concerns the whole value.
      if (refusal.code == "VALUE_TOO_LARGE") throw;
      // Each outer level inserts at the front as the exception passes outward. NaN at index 1 of
      // member "a" first gets "/1", then "/a/1".
      if constexpr (std::is_integral_v<Key>) refusal.path.insert(0, "/" + std::to_string(key));
      else refusal.path.insert(0, pointer_token(key));
      throw;
    }
  }

  std::uint64_t max_bytes_;
  std::size_t wrapping_levels_;
  std::uint64_t bytes_ = 0;
};

}  // namespace

// The runtime_error message is the problem text alone; the path stays empty until within() fills
// it.
ValueRefusal::ValueRefusal(std::string c, std::string p, std::uint64_t l)
    : std::runtime_error(p), code(std::move(c)), problem(std::move(p)), limit(l) {}

std::uint64_t measure_value(const json& value, std::uint64_t max_bytes, std::size_t wrapping_levels) {
  Measure m(max_bytes, wrapping_levels);
  m.value(value, 0);
  return m.bytes();
}

std::uint64_t measure_resolved(const json& value, const json& context, std::uint64_t max_bytes,
                               std::size_t wrapping_levels) {
  Measure m(max_bytes, wrapping_levels);
  m.resolved(value, context, 0);
  return m.bytes();
}

// Each token steps into an object member or an array element. A scalar, a non-numeric token or an
// index out of range returns a shared static null.
const json& lookup_pointer(const json& root, const std::vector<std::string>& tokens) {
  static const json null_value;
  const json* at = &root;
  for (const auto& token : tokens) {
    if (at->is_object()) {
      at = &json_member(*at, token);
    } else if (at->is_array() && !token.empty() && std::all_of(token.begin(), token.end(), ::isdigit) &&
               token.size() < 10 && std::stoul(token) < at->size()) {
      at = &(*at)[std::stoul(token)];
    } else {
      return null_value;
    }
  }
  return *at;
}

std::string refusal_text(const std::string& what, const ValueRefusal& refusal) {
  std::string out = what + " " + refusal.problem;
  // A long path is shortened by bounded_utf8 to a bound of 256, with a "..." marker.
  if (!refusal.path.empty()) out += " at " + bounded_utf8(refusal.path, 256, "...");
  return out;
}

}  // namespace quillmar::program::detail
