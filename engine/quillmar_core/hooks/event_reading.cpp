/*
 * Reads runtime events without running code: it resolves JSON pointers over event data, compares
 * JSON values structurally, evaluates hook predicate trees and builds hook inputs. resolve_pointer
 * first validates the whole pointer with is_json_pointer, then walks it token by token, unescaping
 * each token and stepping into an object member or an array element. evaluate_predicate recurses
 * through All, Any and Not children; Equals and Exists read either a text field of the event or a
 * pointer into its data. map_hook_input either resolves one pointer or fills a template, whose
 * string leaves substitute "{{pointer}}" references. Template filling and equivalence call
 * enter_json_level with a growing depth as they descend into arrays and objects.
 */
#include "hooks/event_reading.hpp"

#include <cmath>
#include <string>

#include "quillmar_core/canonical.hpp"

namespace quillmar::hooks {
namespace {

// One reference token with its escapes undone.
std::string unescape(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (std::size_t i = 0; i < token.size(); ++i) {
    // "~0" gives "~" and any other escaped character gives "/", so "a~1b~0c" becomes "a/b~c";
    // resolve_pointer has already checked that only "0" or "1" follow a "~".
    if (token[i] == '~' && i + 1 < token.size()) {
      out.push_back(token[i + 1] == '0' ? '~' : '/');
      ++i;
    } else {
      out.push_back(token[i]);
    }
  }
  return out;
}

const json* step_into(const json& value, const std::string& token) {
  if (value.is_object()) {
    auto it = value.find(token);
    return it == value.end() ? nullptr : &*it;
  }
  if (value.is_array()) {
    // An index needs plain decimal digits with no leading zero, so "01", "-" and "" are refused.
    // At most 18 digits keeps the accumulated index below 10^18.
    if (token.empty() || token.size() > 18 || (token.size() > 1 && token[0] == '0')) return nullptr;
    std::size_t index = 0;
    for (char c : token) {
      if (c < '0' || c > '9') return nullptr;
      index = index * 10 + static_cast<std::size_t>(c - '0');
    }
    // An index past the end, such as "3" in a three-element array, resolves to null instead of
    // throwing.
    return index < value.size() ? &value[index] : nullptr;
  }
  return nullptr;
}

bool numbers_equal(const json& a, const json& b) {
  // If either side is a float, both sides are compared as doubles, so 1 equals 1.0.
  if (a.is_number_float() || b.is_number_float()) return a.get<double>() == b.get<double>();
  const bool a_negative = a.is_number_integer() && !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
  const bool b_negative = b.is_number_integer() && !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
  // The sign is settled first, so a negative int64 never reaches the uint64 comparison: -1 against
  // unsigned 18446744073709551615 gives false here.
  if (a_negative != b_negative) return false;
  if (a_negative) return a.get<std::int64_t>() == b.get<std::int64_t>();
  return a.get<std::uint64_t>() == b.get<std::uint64_t>();
}

std::string_view text_field(const RuntimeEventView& event, RuntimeEventField field) {
  switch (field) {
    case RuntimeEventField::OwnerScope: return event.owner_scope;
    case RuntimeEventField::RunId: return event.run_id;
    // Type and every other field come here; evaluate_predicate handles DataPointer before calling
    // this.
    default: return event.type;
  }
}

// "{{pointer}}" references inside a template string: `pointer` is "" or starts with "/".
bool reference_at(const std::string& text, std::size_t open, std::size_t& close, std::string_view& pointer) {
  // The search starts after the "{{", so "{{}}" gives close 2 and an empty pointer that names the
  // whole data.
  close = text.find("}}", open + 2);
  if (close == std::string::npos) return false;
  pointer = std::string_view(text).substr(open + 2, close - open - 2);
  // Text such as "{{name}}" is not a reference because its pointer lacks the leading "/", and it
  // stays in the output literally.
  return (pointer.empty() || pointer.front() == '/') && is_json_pointer(pointer);
}

std::string value_text(const json* value) {
  if (!value) return std::string();
  // A string is inserted raw, without JSON quotes, and a missing value inserts nothing. A
  // JsonDepthError reaches the caller, while any other failure of canonical_json falls back to
  // dump().
  if (value->is_string()) return value->get<std::string>();
  try {
    return canonical_json(*value);
  } catch (const JsonDepthError&) {
    throw;
  } catch (const std::exception&) {
    return value->dump();
  }
}

json fill_template(const json& node, const json& data, std::size_t depth) {
  if (node.is_string()) {
    const std::string& text = node.get_ref<const std::string&>();
    std::size_t close = 0;
    std::string_view pointer;
    // A string that is exactly one reference yields the resolved value with its own type:
    // "{{/count}}" over {"count":3} gives the number 3, not "3", and gives null when the pointer
    // does not resolve.
    if (text.size() >= 4 && text.compare(0, 2, "{{") == 0 && reference_at(text, 0, close, pointer) &&
        close + 2 == text.size()) {
      const json* found = resolve_pointer(data, pointer);
      return found ? *found : json();
    }
    std::string out;
    std::size_t from = 0;
    // Text that is not a reference is skipped by searching again from open + 1. After a
    // replacement, open becomes close + 1, so the next search starts after the "}}". For example,
    // "id {{/a}}!" with a = "x" gives "id x!".
    for (std::size_t open = text.find("{{"); open != std::string::npos; open = text.find("{{", open + 1)) {
      if (!reference_at(text, open, close, pointer)) continue;
      out.append(text, from, open - from);
      out += value_text(resolve_pointer(data, pointer));
      from = close + 2;
      open = close + 1;
    }
    // from stays 0 only when no reference was replaced, and then the original string is returned
    // unchanged.
    if (from == 0) return node;
    out.append(text, from, std::string::npos);
    return out;
  }
  if (node.is_array()) {
    // The depth limit is checked before the children are visited, so a template nested too deep
    // throws JsonDepthError.
    enter_json_level(depth + 1);
    json out = json::array();
    for (const auto& item : node) out.push_back(fill_template(item, data, depth + 1));
    return out;
  }
  if (node.is_object()) {
    enter_json_level(depth + 1);
    json out = json::object();
    for (const auto& [key, member] : node.items()) json_append_member(out, key, fill_template(member, data, depth + 1));
    return out;
  }
  return node;
}

}  // namespace

bool is_json_pointer(std::string_view pointer) {
  // The empty pointer names the root itself.
  if (pointer.empty()) return true;
  if (pointer.front() != '/') return false;
  for (std::size_t i = 0; i < pointer.size(); ++i)
    if (pointer[i] == '~' && (i + 1 >= pointer.size() || (pointer[i + 1] != '0' && pointer[i + 1] != '1'))) return false;
  return true;
}

const json* resolve_pointer(const json& root, std::string_view pointer) {
  if (!is_json_pointer(pointer)) return nullptr;
  const json* current = &root;
  std::size_t at = 0;
  while (at < pointer.size()) {
    // Each token runs up to the next "/". For "/a/0", the tokens are "a" and then "0". The pointer
    // "/" gives the single token "", which looks up the member with an empty key.
    const std::size_t next = pointer.find('/', at + 1);
    const std::string token = unescape(pointer.substr(at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1));
    current = step_into(*current, token);
    if (!current) return nullptr;
    if (next == std::string_view::npos) break;
    at = next;
  }
  return current;
}

namespace {

bool equivalent(const json& a, const json& b, std::size_t depth) {
  // Numbers are tested before the type comparison because integer and float values carry different
  // JSON types.
  if (a.is_number() && b.is_number()) return numbers_equal(a, b);
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    enter_json_level(depth + 1);
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!equivalent(a[i], b[i], depth + 1)) return false;
    return true;
  }
  if (a.is_object()) {
    enter_json_level(depth + 1);
    // Objects hold each key once, so equal sizes plus every key of a being found in b with an
    // equivalent value mean the two objects have the same members.
    if (a.size() != b.size()) return false;
    for (const auto& [key, member] : a.items()) {
      auto other = b.find(key);
      if (other == b.end() || !equivalent(member, *other, depth + 1)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

bool json_equivalent(const json& a, const json& b) { return equivalent(a, b, 0); }

bool evaluate_predicate(const HookPredicate& predicate, const RuntimeEventView& event) {
  switch (predicate.kind) {
    case HookPredicateKind::True: return true;
    case HookPredicateKind::All:
      for (const auto& child : predicate.children)
        if (!evaluate_predicate(child, event)) return false;
      return true;
    case HookPredicateKind::Any:
      for (const auto& child : predicate.children)
        if (evaluate_predicate(child, event)) return true;
      return false;
    case HookPredicateKind::Not:
      // A Not with no child is false; check_predicate requires exactly one child.
      return !predicate.children.empty() && !evaluate_predicate(predicate.children.front(), event);
    case HookPredicateKind::Equals:
      if (predicate.field == RuntimeEventField::DataPointer) {
        const json* found = resolve_pointer(event.data, predicate.pointer);
        return found && json_equivalent(*found, predicate.value);
      }
      // An Equals on a text field matches only a string value equal to that field, so a number
      // value never matches.
      return predicate.value.is_string() && predicate.value.get_ref<const std::string&>() == text_field(event, predicate.field);
    case HookPredicateKind::Exists:
      if (predicate.field == RuntimeEventField::DataPointer)
        return resolve_pointer(event.data, predicate.pointer) != nullptr;
      // Exists on a text field means that field is non-empty.
      return !text_field(event, predicate.field).empty();
  }
  return false;
}

json map_hook_input(const HookInputMapper& mapper, const json& data) {
  switch (mapper.kind) {
    case HookInputMapperKind::JsonPointer: {
      const json* found = resolve_pointer(data, mapper.json_pointer);
      return found ? *found : json();
    }
    case HookInputMapperKind::Template: return fill_template(mapper.value_template, data, 0);
    // A HostMapper needs host code, so here it yields null.
    case HookInputMapperKind::HostMapper: return json();
  }
  return json();
}

}  // namespace quillmar::hooks
