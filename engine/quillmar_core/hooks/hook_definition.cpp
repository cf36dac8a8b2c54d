#include "quillmar_core/hooks/hook_definition.hpp"

#include <stdexcept>

#include "hooks/event_reading.hpp"
#include "quillmar_core/canonical_record.hpp"
#include "quillmar_core/utf8.hpp"

namespace quillmar {
namespace {

constexpr std::string_view kTag = "hook_definition";

[[noreturn]] void refuse(const HookDefinitionData& data, const std::string& problem) {
  throw std::invalid_argument("hook definition '" + data.definition_id + "': " + problem);
}

template <class E>
const char* require_name(const HookDefinitionData& data, E value, const char* what) {
  const char* name = enum_name(value);
  if (!name) refuse(data, std::string(what) + " " + std::to_string(static_cast<unsigned>(value)) + " is not a member");
  return name;
}

void check_predicate(const HookDefinitionData& data, const HookPredicate& predicate, std::size_t depth,
                     std::size_t& nodes) {
  if (depth > kMaxPredicateDepth) refuse(data, "predicate nests deeper than " + std::to_string(kMaxPredicateDepth));
  if (++nodes > kMaxPredicateNodes) refuse(data, "predicate has more than " + std::to_string(kMaxPredicateNodes) + " nodes");
  require_name(data, predicate.kind, "predicate kind");
  require_name(data, predicate.field, "predicate field");
  if (!is_valid_utf8(predicate.pointer)) refuse(data, "its strings must be valid UTF-8");
  const std::string kind = enum_name(predicate.kind);
  const bool reads_field = predicate.kind == HookPredicateKind::Equals || predicate.kind == HookPredicateKind::Exists;
  if (!reads_field && (predicate.field != RuntimeEventField::Type || !predicate.pointer.empty() || !predicate.value.is_null()))
    refuse(data, "a " + kind + " predicate takes no field, pointer or value");
  if (reads_field && !predicate.children.empty()) refuse(data, "a " + kind + " predicate takes no children");
  if (predicate.kind == HookPredicateKind::Exists && !predicate.value.is_null())
    refuse(data, "an Exists predicate takes no value");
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
    default: break;
  }
  for (const auto& child : predicate.children) check_predicate(data, child, depth + 1, nodes);
}

void check_mapper(const HookDefinitionData& data, const HookInputMapper& mapper) {
  require_name(data, mapper.kind, "input mapper kind");
  switch (mapper.kind) {
    case HookInputMapperKind::JsonPointer:
      if (!mapper.value_template.is_null() || !mapper.host_mapper_id.empty())
        refuse(data, "a JsonPointer mapper takes only a pointer");
      if (!hooks::is_json_pointer(mapper.json_pointer))
        refuse(data, "mapper pointer '" + mapper.json_pointer + "' is not a JSON pointer");
      break;
    case HookInputMapperKind::Template:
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
  if (data.definition_id.empty()) throw std::invalid_argument("hook definition: definition_id must not be empty");
  if (!is_valid_utf8(data.definition_id)) throw std::invalid_argument("hook definition: definition_id is not valid UTF-8");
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
  check_predicate(data, data.predicate, 1, nodes);
  check_mapper(data, data.input_mapper);
}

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

json body_of(const HookDefinitionData& data) {
  json body = record_body(kTag);
  json_append_member(body, "definition_id", data.definition_id);
  json_append_member(body, "priority", data.priority);
  json_append_member(body, "phase", enum_name(data.phase));
  json_append_member(body, "delivery", enum_name(data.delivery));
  json_append_member(body, "failure_mode", enum_name(data.failure_mode));
  json_append_member(body, "idempotency", enum_name(data.idempotency));
  json_append_member(body, "effect", enum_name(data.effect));
  json_append_member(body, "target_id", data.target_id);
  json capabilities = json::array();
  for (const auto& capability : data.required_capabilities) capabilities.push_back(capability);
  json_append_member(body, "required_capabilities", std::move(capabilities));
  json_append_member(body, "predicate", predicate_json(data.predicate));
  json mapper = json::object();
  json_append_member(mapper, "kind", enum_name(data.input_mapper.kind));
  json_append_member(mapper, "json_pointer", data.input_mapper.json_pointer);
  json_append_member(mapper, "value_template", data.input_mapper.value_template);
  json_append_member(mapper, "host_mapper_id", data.input_mapper.host_mapper_id);
  json_append_member(body, "input_mapper", std::move(mapper));
  return body;
}

template <class E>
E member_enum(const RecordFields& fields, std::string_view key) {
  auto value = enum_from_name<E>(fields.string(key));
  if (!value) fields.fail(key, "names no member");
  return *value;
}

HookPredicate predicate_from(const json& value, std::size_t depth) {
  const RecordFields fields(value, kTag);
  if (!value.is_object()) fields.fail("predicate", "must be an object");
  if (depth > kMaxPredicateDepth) fields.fail("predicate", "nests too deep");
  HookPredicate predicate;
  predicate.kind = member_enum<HookPredicateKind>(fields, "kind");
  predicate.field = member_enum<RuntimeEventField>(fields, "field");
  predicate.pointer = fields.string("pointer");
  predicate.value = fields.any("value");
  for (const auto& child : fields.array("children")) predicate.children.push_back(predicate_from(child, depth + 1));
  return predicate;
}

HookDefinitionData data_from(const json& body) {
  const RecordFields fields(body, kTag);
  HookDefinitionData data;
  data.definition_id = fields.string("definition_id");
  const std::uint64_t priority = fields.unsigned_integer("priority");
  if (priority > UINT32_MAX) fields.fail("priority", "must fit in 32 bits");
  data.priority = static_cast<std::uint32_t>(priority);
  data.phase = member_enum<HookPhase>(fields, "phase");
  data.delivery = member_enum<HookDelivery>(fields, "delivery");
  data.failure_mode = member_enum<HookFailureMode>(fields, "failure_mode");
  data.idempotency = member_enum<HookIdempotency>(fields, "idempotency");
  data.effect = member_enum<ToolEffectClass>(fields, "effect");
  data.target_id = fields.string("target_id");
  for (const auto& capability : fields.array("required_capabilities")) {
    if (!capability.is_string()) fields.fail("required_capabilities", "must hold strings");
    data.required_capabilities.insert(capability.get<std::string>());
  }
  data.predicate = predicate_from(fields.object("predicate"), 1);
  const json& mapper = fields.object("input_mapper");
  const RecordFields mapper_fields(mapper, kTag);
  data.input_mapper.kind = member_enum<HookInputMapperKind>(mapper_fields, "kind");
  data.input_mapper.json_pointer = mapper_fields.string("json_pointer");
  data.input_mapper.value_template = mapper_fields.any("value_template");
  data.input_mapper.host_mapper_id = mapper_fields.string("host_mapper_id");
  return data;
}

}  // namespace

HookDefinition HookDefinition::create(HookDefinitionData data) {
  check(data);
  SealedRecord sealed = seal_record(body_of(data));
  HookDefinition definition;
  definition.data_ = std::move(data);
  definition.id_ = std::move(sealed.id);
  definition.text_ = std::move(sealed.text);
  return definition;
}

HookDefinition HookDefinition::parse(std::string_view text) {
  HookDefinition definition = create(data_from(open_record(text, kTag)));
  if (definition.text_ != text)
    throw std::invalid_argument("hook_definition: text is not in canonical form");
  return definition;
}

}  // namespace quillmar
