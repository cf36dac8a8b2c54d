/*
 * Validates, serializes and parses hook definitions. create runs check, which requires named enum
 * members, valid UTF-8, non-empty ids, a predicate tree within the depth and node limits with the
 * shape its kind needs, and a mapper carrying only what its kind uses. It then seals the data
 * through a ledger::RecordWriter to obtain the definition's id and text. parse reads the record
 * back with a ledger::RecordReader, rebuilds the predicate tree and the mapper from nested JSON,
 * and passes the result through create, so parsed text meets the same checks.
 */
#include "quillmar_core/hooks/hook_definition.hpp"

#include <stdexcept>
#include <vector>

#include "hooks/event_reading.hpp"
#include "quillmar_core/errors.hpp"
#include "quillmar_core/utf8.hpp"
#include "runtime_context/canonical_record.hpp"

namespace quillmar {
namespace {

// The record tag used by the writer, the reader and the reader's refusals.
constexpr std::string_view kTag = "hook_definition";

[[noreturn]] void refuse(const HookDefinitionData& data, const std::string& problem) {
  // Each refusal is a std::invalid_argument that names the quoted definition id.
  throw std::invalid_argument("hook definition " + quote_text(data.definition_id) + ": " + problem);
}

template <class E>
const char* require_name(const HookDefinitionData& data, E value, const char* what) {
  const char* name = enum_name(value);
  // enum_name gives null for a value that is not a member, so a phase cast from 99 is refused as
  // "phase 99 is not a member".
  if (!name) refuse(data, std::string(what) + " " + std::to_string(static_cast<unsigned>(value)) + " is not a member");
  return name;
}

void check_predicate(const HookDefinitionData& data, const HookPredicate& predicate, std::size_t depth,
                     std::size_t& nodes) {
  // The root starts at depth 1, and nodes is shared by reference across the recursion, so the node
  // limit counts the whole tree rather than one branch.
  if (depth > kMaxPredicateDepth) refuse(data, "predicate nests deeper than " + std::to_string(kMaxPredicateDepth));
  if (++nodes > kMaxPredicateNodes) refuse(data, "predicate has more than " + std::to_string(kMaxPredicateNodes) + " nodes");
  require_name(data, predicate.kind, "predicate kind");
  require_name(data, predicate.field, "predicate field");
  if (!is_valid_utf8(predicate.pointer)) refuse(data, "its strings must be valid UTF-8");
  // This runs only after require_name has passed, so enum_name is non-null before it builds a
  // std::string.
  const std::string kind = enum_name(predicate.kind);
  const bool reads_field = predicate.kind == HookPredicateKind::Equals || predicate.kind == HookPredicateKind::Exists;
  // True, All, Any and Not must leave the field at Type, the pointer empty and the value null.
  if (!reads_field && (predicate.field != RuntimeEventField::Type || !predicate.pointer.empty() || !predicate.value.is_null()))
    refuse(data, "a " + kind + " predicate takes no field, pointer or value");
  if (reads_field && !predicate.children.empty()) refuse(data, "a " + kind + " predicate takes no children");
  // Only Equals may carry a value.
  if (predicate.kind == HookPredicateKind::Exists && !predicate.value.is_null())
    refuse(data, "an Exists predicate takes no value");
  // A DataPointer predicate may still use the empty pointer, which names the whole event data.
  if (predicate.field != RuntimeEventField::DataPointer && !predicate.pointer.empty())
    refuse(data, "a pointer is read only with the DataPointer field");
  if (!hooks::is_json_pointer(predicate.pointer))
    refuse(data, "predicate pointer '" + predicate.pointer + "' is not a JSON pointer");
  switch (predicate.kind) {
    case HookPredicateKind::True:
      if (!predicate.children.empty()) refuse(data, "a True predicate takes no children");
      break;
    case HookPredicateKind::All:
    case HookPredicateKind::Any:
      if (predicate.children.empty()) refuse(data, "an " + kind + " predicate needs at least one child");
      break;
    case HookPredicateKind::Not:
      if (predicate.children.size() != 1) refuse(data, "a Not predicate needs exactly one child");
      break;
    // Equals and Exists need nothing more here, because their children were already refused above.
    default: break;
  }
  for (const auto& child : predicate.children) check_predicate(data, child, depth + 1, nodes);
}

void check_mapper(const HookDefinitionData& data, const HookInputMapper& mapper) {
  require_name(data, mapper.kind, "input mapper kind");
  switch (mapper.kind) {
    case HookInputMapperKind::JsonPointer:
      // An empty json_pointer is allowed and maps the whole data.
      if (!mapper.value_template.is_null() || !mapper.host_mapper_id.empty())
        refuse(data, "a JsonPointer mapper takes only a pointer");
      if (!hooks::is_json_pointer(mapper.json_pointer))
        refuse(data, "mapper pointer '" + mapper.json_pointer + "' is not a JSON pointer");
      break;
    case HookInputMapperKind::Template:
      // A null template cannot be told apart from an absent one, so it is refused.
      if (mapper.value_template.is_null()) refuse(data, "a Template mapper needs a template");
      if (!mapper.json_pointer.empty() || !mapper.host_mapper_id.empty())
        refuse(data, "a Template mapper takes only a template");
      break;
    case HookInputMapperKind::HostMapper:
      if (mapper.host_mapper_id.empty()) refuse(data, "a HostMapper mapper needs a host mapper id");
      if (!mapper.json_pointer.empty() || !mapper.value_template.is_null())
        refuse(data, "a HostMapper mapper takes only a host mapper id");
      break;
  }
}

void check(const HookDefinitionData& data) {
  // These two checks throw without refuse, because refuse would quote the id itself.
  if (data.definition_id.empty()) throw std::invalid_argument("hook definition: definition_id must not be empty");
  if (!is_valid_utf8(data.definition_id)) throw std::invalid_argument("hook definition: definition_id is not valid UTF-8");
  // UTF-8 is checked before the emptiness and member-name checks. The predicate's pointer is
  // checked later, in check_predicate.
  for (const std::string* text : {&data.target_id, &data.input_mapper.json_pointer, &data.input_mapper.host_mapper_id})
    if (!is_valid_utf8(*text)) refuse(data, "its strings must be valid UTF-8");
  for (const auto& capability : data.required_capabilities)
    if (!is_valid_utf8(capability)) refuse(data, "its strings must be valid UTF-8");
  if (data.target_id.empty()) refuse(data, "target_id must not be empty");
  require_name(data, data.phase, "phase");
  require_name(data, data.delivery, "delivery");
  require_name(data, data.failure_mode, "failure mode");
  require_name(data, data.idempotency, "idempotency");
  require_name(data, data.effect, "effect");
  for (const auto& capability : data.required_capabilities)
    if (capability.empty()) refuse(data, "required capabilities must not be empty strings");
  std::size_t nodes = 0;
  // nodes starts at 0 and the root sits at depth 1, the same depth that predicate_from gives when
  // parsing.
  check_predicate(data, data.predicate, 1, nodes);
  check_mapper(data, data.input_mapper);
}

// Member names of an enumeration, indexed by value, for the record writer and reader.
template <class E>
ledger::EnumNames names_of() {
  // The list is built once for each E. It walks values 0, 1, 2 and so on, stopping at the first
  // value without a name, so a value's position in the list is the value itself.
  static const std::vector<const char*> names = [] {
    std::vector<const char*> out;
    for (unsigned i = 0; enum_name(static_cast<E>(i)); ++i) out.push_back(enum_name(static_cast<E>(i)));
    return out;
  }();
  return names;
}

// Every member is written even when it is empty or null, because predicate_from requires all of
// them through nested.
json predicate_json(const HookPredicate& predicate) {
  json out = json::object();
  json_append_member(out, "kind", enum_name(predicate.kind));
  json_append_member(out, "field", enum_name(predicate.field));
  json_append_member(out, "pointer", predicate.pointer);
  json_append_member(out, "value", predicate.value);
  json children = json::array();
  for (const auto& child : predicate.children) children.push_back(predicate_json(child));
  json_append_member(out, "children", std::move(children));
  return out;
}

ledger::RecordWriter::Sealed seal(const HookDefinitionData& data) {
  ledger::RecordWriter out(kTag);
  out.required_text("definition_id", data.definition_id);
  // The enumerations that follow are written as indexes into names_of, and data_from reads them
  // back with the same lists.
  out.count("priority", data.priority);
  out.enumeration("phase", names_of<HookPhase>(), static_cast<unsigned>(data.phase));
  out.enumeration("delivery", names_of<HookDelivery>(), static_cast<unsigned>(data.delivery));
  out.enumeration("failure_mode", names_of<HookFailureMode>(), static_cast<unsigned>(data.failure_mode));
  out.enumeration("idempotency", names_of<HookIdempotency>(), static_cast<unsigned>(data.idempotency));
  out.enumeration("effect", names_of<ToolEffectClass>(), static_cast<unsigned>(data.effect));
  out.required_text("target_id", data.target_id);
  out.value("required_capabilities", json(data.required_capabilities));
  out.value("predicate", predicate_json(data.predicate));
  json mapper = json::object();
  json_append_member(mapper, "kind", enum_name(data.input_mapper.kind));
  json_append_member(mapper, "json_pointer", data.input_mapper.json_pointer);
  json_append_member(mapper, "value_template", data.input_mapper.value_template);
  json_append_member(mapper, "host_mapper_id", data.input_mapper.host_mapper_id);
  out.value("input_mapper", mapper);
  // The sealed result carries the id and the text that create stores.
  return out.seal();
}

// A member of a nested object (the predicate tree, the mapper) while reading a text back.
const json& nested(const json& object, std::string_view key, bool (json::*is_kind)() const noexcept,
                   const char* kind) {
  const json& value = json_member(object, key);
  // Both the enclosing value and the member are checked, so a missing or mistyped member is
  // refused with "key must be kind".
  if (!object.is_object() || !(value.*is_kind)())
    ledger::refuse(kTag, std::string(key) + " must be " + kind);
  return value;
}

template <class E>
E nested_enum(const json& object, std::string_view key) {
  const std::string& name = nested(object, key, &json::is_string, "a member name").get_ref<const std::string&>();
  auto value = enum_from_name<E>(name);
  // An unknown name is refused rather than mapped to some default member.
  if (!value) ledger::refuse(kTag, std::string(key) + " is not a member name");
  return *value;
}

const std::string& nested_text(const json& object, std::string_view key) {
  return nested(object, key, &json::is_string, "a string").get_ref<const std::string&>();
}

HookPredicate predicate_from(const json& value, std::size_t depth) {
  if (!value.is_object()) ledger::refuse(kTag, "a predicate must be an object");
  // Only depth is checked while parsing; create later runs check, which also enforces the node
  // limit and each kind's shape.
  if (depth > kMaxPredicateDepth) ledger::refuse(kTag, "predicate nests too deep");
  HookPredicate predicate;
  predicate.kind = nested_enum<HookPredicateKind>(value, "kind");
  predicate.field = nested_enum<RuntimeEventField>(value, "field");
  predicate.pointer = nested_text(value, "pointer");
  // The value is copied exactly as it appears, with any JSON type.
  predicate.value = json_member(value, "value");
  for (const auto& child : nested(value, "children", &json::is_array, "an array"))
    predicate.children.push_back(predicate_from(child, depth + 1));
  return predicate;
}

HookDefinitionData data_from(ledger::RecordReader& in) {
  HookDefinitionData data;
  data.definition_id = in.text("definition_id");
  const std::uint64_t priority = in.count("priority");
  // The reader's count can exceed the 32-bit field, so 4294967296 is refused rather than
  // truncated.
  if (priority > UINT32_MAX) in.refuse("priority must fit in 32 bits");
  data.priority = static_cast<std::uint32_t>(priority);
  data.phase = static_cast<HookPhase>(in.enumeration("phase", names_of<HookPhase>()));
  data.delivery = static_cast<HookDelivery>(in.enumeration("delivery", names_of<HookDelivery>()));
  data.failure_mode = static_cast<HookFailureMode>(in.enumeration("failure_mode", names_of<HookFailureMode>()));
  data.idempotency = static_cast<HookIdempotency>(in.enumeration("idempotency", names_of<HookIdempotency>()));
  data.effect = static_cast<ToolEffectClass>(in.enumeration("effect", names_of<ToolEffectClass>()));
  data.target_id = in.text("target_id");
  for (auto& capability : in.text_list("required_capabilities")) data.required_capabilities.insert(std::move(capability));
  data.predicate = predicate_from(in.value("predicate"), 1);
  const json mapper = in.value("input_mapper");
  data.input_mapper.kind = nested_enum<HookInputMapperKind>(mapper, "kind");
  data.input_mapper.json_pointer = nested_text(mapper, "json_pointer");
  // The template is taken as any JSON value; check_mapper then decides whether the mapper's kind
  // allows it.
  data.input_mapper.value_template = json_member(mapper, "value_template");
  data.input_mapper.host_mapper_id = nested_text(mapper, "host_mapper_id");
  return data;
}

}  // namespace

HookDefinition HookDefinition::create(HookDefinitionData data) {
  // The check runs before sealing, so only valid data is ever given an id and text.
  check(data);
  ledger::RecordWriter::Sealed sealed = seal(data);
  HookDefinition definition;
  // data is moved only after seal has read it.
  definition.data_ = std::move(data);
  definition.id_ = std::move(sealed.id);
  definition.text_ = std::move(sealed.text);
  return definition;
}

HookDefinition HookDefinition::parse(std::string_view text) {
  ledger::RecordReader in(text, kTag);
  // Text passes through create, so a record that reads back cleanly must still pass every check.
  return in.exact(text, create(data_from(in)));
}

}  // namespace quillmar
