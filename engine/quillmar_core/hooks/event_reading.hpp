#pragma once
// Reading a runtime event without running code: RFC 6901 pointers, predicates and input mappers.
#include <string_view>

#include "quillmar_core/hooks/hook_definition.hpp"
#include "quillmar_core/json.hpp"

namespace quillmar::hooks {

// "" or "/"-separated reference tokens whose "~" is always followed by "0" or "1".
bool is_json_pointer(std::string_view pointer);

// The value `pointer` names inside `root`, or null when it does not resolve (a missing member, an
// index that is not a plain decimal in range, "-", or a step into a scalar).
const json* resolve_pointer(const json& root, std::string_view pointer);

// Structural equality: numbers compare by value (1 == 1.0), objects by their members in any order.
// Throws JsonDepthError past kMaxJsonWalkDepth levels (a predicate's value never nests that deep).
bool json_equivalent(const json& a, const json& b);

// Whether the event satisfies the predicate. Never throws for a checked predicate.
bool evaluate_predicate(const HookPredicate& predicate, const RuntimeEventView& event);
inline bool evaluate_predicate(const HookPredicate& predicate, const RuntimeEvent& event) {
  return evaluate_predicate(predicate, RuntimeEventView::of(event));
}

// The hook input the mapper builds from the event's data. HostMapper gives null. Throws
// JsonDepthError for a template or a value it embeds as text nested deeper than kMaxJsonWalkDepth.
json map_hook_input(const HookInputMapper& mapper, const json& data);

}  // namespace quillmar::hooks
