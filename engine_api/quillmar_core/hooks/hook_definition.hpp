#pragma once
// Canonical hook definitions: which phase a hook applies to, how it is delivered, what its failure
// does, the target it names, a predicate over the runtime event and a mapper that builds its input.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar_core/hooks/hook_vocabulary.hpp"
#include "quillmar_core/json.hpp"

namespace quillmar {

// A predicate tree node. The event it reads is {type, owner_scope, run_id, data}.
//   True: always.  All / Any / Not: over `children` (All and Any at least one, Not exactly one).
//   Equals: the `field` equals `value` (structurally: numbers by value, object members in any order).
//   Exists: the `field` is present (DataPointer: the pointer resolves; other fields: non-empty).
// `pointer` (an RFC 6901 pointer into the event's data) is used with DataPointer only. Members a
// kind does not use keep their defaults, so every meaning has one canonical text.
struct HookPredicate {
  HookPredicateKind kind = HookPredicateKind::True;
  RuntimeEventField field = RuntimeEventField::Type;
  std::string pointer;
  json value;
  std::vector<HookPredicate> children;
};

// How a hook's input is made from the event's data:
//   JsonPointer: the value at `json_pointer` ("" is the whole data; null when it does not resolve).
//   Template: a copy of `value_template` (not null) whose strings "{{/pointer}}" are replaced.
//   HostMapper: a host-registered mapper named `host_mapper_id` (no host offers one: refused).
struct HookInputMapper {
  HookInputMapperKind kind = HookInputMapperKind::JsonPointer;
  std::string json_pointer;
  json value_template;
  std::string host_mapper_id;
};

struct HookDefinitionData {
  std::string definition_id;
  std::uint32_t priority = 0;  // higher runs first
  HookPhase phase = HookPhase::MessageAdmitted;
  HookDelivery delivery = HookDelivery::BlockingMandatory;
  HookFailureMode failure_mode = HookFailureMode::FailClosed;
  HookIdempotency idempotency = HookIdempotency::Idempotent;
  ToolEffectClass effect = ToolEffectClass::ReadOnly;
  std::string target_id;
  std::set<std::string> required_capabilities;
  HookPredicate predicate;
  HookInputMapper input_mapper;
};

// Limits of a predicate tree.
constexpr std::size_t kMaxPredicateDepth = 32;
constexpr std::size_t kMaxPredicateNodes = 256;

// An admitted-ready hook definition: checked, with its canonical text and content digest. Only
// create and parse make one.
class HookDefinition {
 public:
  // Checks the data (ids and capabilities non-empty, every string UTF-8, enumerations named, the
  // predicate and mapper well-formed) and seals it. Throws std::invalid_argument.
  static HookDefinition create(HookDefinitionData data);
  // Accepts exactly the text serialize_canonical writes. Throws std::invalid_argument.
  static HookDefinition parse(std::string_view text);

  const std::string& id() const { return id_; }
  const HookDefinitionData& data() const { return data_; }
  std::string serialize_canonical() const { return text_; }
  const std::string& canonical_text() const { return text_; }

 private:
  HookDefinition() = default;
  HookDefinitionData data_;
  std::string id_;
  std::string text_;
};

}  // namespace quillmar
