/*
 * Converts A2A records between JSON and the structs Part, Message, Task and AgentCard, and maps
 * task states to and from their wire names. Readers check each member's JSON type through small
 * helpers that throw a runtime_error naming the record and member, treating a missing or null
 * member as absent. Writers emit members in a fixed order and leave out unset optional ones.
 * task_from_json builds on message_from_json, which builds on part_from_json, and checks that
 * nested messages name no other task or context than the task's own.
 */
#include <stdexcept>
#include <utility>

#include "quillmar_a2a/records.hpp"

#include "quillmar_core/redact.hpp"

namespace quillmar::a2a {

namespace {

// Indexed by TaskState's numeric value, so the order must follow the enum, with 'unknown' last to
// match TaskState::Unknown.
constexpr const char* kStateNames[] = {"submitted", "working",  "input-required", "completed", "canceled",
                                       "failed",    "rejected", "auth-required",  "unknown"};

// Being [[noreturn]] lets callers such as optional_member's switch end without a return after
// calling it.
[[noreturn]] void wrong_type(const char* what, const char* key, const char* expected) {
  throw std::runtime_error(std::string("A2A ") + what + ": member '" + key + "' must be " + expected);
}

// A missing or null member gives an empty string, so callers cannot tell it from an explicit '';
// any other non-string type throws.
std::string text_of(const json& object, const char* key, const char* what) {
  const json& member = json_member(object, key);
  if (member.is_string()) return member.get<std::string>();
  if (!member.is_null()) wrong_type(what, key, "a string");
  return {};
}

// Unlike text_of, keeps absent (nullopt) apart from present, so ids are written back only when the
// record had them.
std::optional<std::string> optional_text(const json& object, const char* key, const char* what) {
  const json& member = json_member(object, key);
  if (member.is_null()) return std::nullopt;
  return text_of(object, key, what);
}

const json& require_object(const json& value, const char* what) {
  if (!value.is_object()) throw std::runtime_error(std::string("A2A ") + what + ": expected a JSON object");
  return value;
}

// An optional member that must be of one JSON type when present.
const json& optional_member(const json& object, const char* key, const char* what, json::value_t type) {
  // When absent, returns the null member itself, which callers test with is_object or is_array, or
  // iterate as empty.
  const json& member = json_member(object, key);
  if (member.is_null() || member.type() == type) return member;
  // Only object, array and boolean are asked for in this file, so every other type falls to the
  // boolean wording.
  switch (type) {
    case json::value_t::object: wrong_type(what, key, "an object");
    case json::value_t::array: wrong_type(what, key, "an array");
    default: wrong_type(what, key, "a boolean");
  }
}

bool flag_of(const json& object, const char* key, const char* what) {
  const json& member = optional_member(object, key, what, json::value_t::boolean);
  // A missing member counts as false.
  return member.is_boolean() && member.get<bool>();
}

std::vector<std::string> strings_of(const json& object, const char* key, const char* what) {
  std::vector<std::string> out;
  // One non-string item rejects the whole member.
  for (const json& item : optional_member(object, key, what, json::value_t::array)) {
    if (!item.is_string()) wrong_type(what, key, "an array of strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// A record that names its kind must name `expected`.
void check_kind(const json& value, const char* what, const char* expected) {
  const std::string kind = text_of(value, "kind", what);
  // A missing or empty kind passes; only a different named kind is refused.
  if (!kind.empty() && kind != expected) {
    throw std::runtime_error(std::string("A2A ") + what + ": the record is of kind '" + outside_error_text(kind) +
                             "', not '" + expected + "'");
  }
}

Role role_of(const json& message) {
  // A missing role defaults to User; a present one must be exactly 'user' or 'agent'.
  if (json_member(message, "role").is_null()) return Role::User;
  const std::string role = text_of(message, "role", "message");
  if (role == "user") return Role::User;
  if (role == "agent") return Role::Agent;
  throw std::runtime_error("A2A message: member 'role' must be 'user' or 'agent', not '" + outside_error_text(role) +
                           "'");
}

// A message inside a task belongs to it: an id it names (an empty one names none) is the task's own.
void check_belongs(const Task& task, const Message& message, const char* which) {
  // Inside task 't1', a message with taskId 't2' throws, while one with no taskId or an empty one
  // passes; the same holds for context ids.
  const auto names_other = [](const std::optional<std::string>& named, const std::string& own) {
    return named && !named->empty() && !own.empty() && *named != own;
  };
  // The task id is checked first, so a message naming both another task and another context is
  // reported as naming another task.
  const char* other = names_other(message.task_id, task.id)              ? "task"
                      : names_other(message.context_id, task.context_id) ? "context"
                                                                         : nullptr;
  if (other) {
    throw std::runtime_error(std::string("A2A task: ") + which + " names another " + other + " than the task's own");
  }
}

// One entry of a card's `skills`: its id, else its name; every member it has is of its own type.
std::string skill_of(const json& skill) {
  constexpr const char* what = "agent card skill";
  require_object(skill, what);
  std::string id = text_of(skill, "id", what);
  std::string name = text_of(skill, "name", what);
  // description and the string lists are read only so their types get checked; their values are
  // dropped and only the id or name is kept.
  text_of(skill, "description", what);
  for (const char* key : {"tags", "examples", "inputModes", "outputModes"}) strings_of(skill, key, what);
  // A skill with neither id nor name is refused, reported against 'id'.
  if (id.empty() && name.empty()) wrong_type(what, "id", "a string");
  return id.empty() ? name : id;
}

}  // namespace

std::string task_state_to_string(TaskState state) {
  auto index = static_cast<std::int32_t>(state);
  // Values outside the table, such as one cast from an arbitrary integer, map to 'unknown' instead
  // of reading past kStateNames.
  if (index < 0 || index > static_cast<std::int32_t>(TaskState::Unknown)) return "unknown";
  return kStateNames[index];
}

std::optional<TaskState> task_state_from_string(std::string_view text) {
  for (std::int32_t i = 0; i <= static_cast<std::int32_t>(TaskState::Unknown); ++i) {
    if (text == kStateNames[i]) return static_cast<TaskState>(i);
  }
  // The spelling 'cancelled' is also read as Canceled; writing always uses 'canceled' from the
  // table.
  if (text == "cancelled") return TaskState::Canceled;
  return std::nullopt;
}

Part Part::text_part(std::string text) {
  Part part;
  part.kind = "text";
  part.text = std::move(text);
  return part;
}

json part_to_json(const Part& part) {
  json out = json::object();
  json_append_member(out, "kind", part.kind);
  // Only the member matching the kind is written, an unset file or data becoming {} so that member
  // is still present; any other kind gets only kind and metadata.
  if (part.kind == "text") {
    json_append_member(out, "text", part.text);
  } else if (part.kind == "file") {
    json_append_member(out, "file", part.file.is_null() ? json::object() : part.file);
  } else if (part.kind == "data") {
    json_append_member(out, "data", part.data.is_null() ? json::object() : part.data);
  }
  if (!part.metadata.is_null()) json_append_member(out, "metadata", part.metadata);
  return out;
}

json message_to_json(const Message& message) {
  json out = json::object();
  json_append_member(out, "kind", "message");
  json_append_member(out, "messageId", message.message_id);
  // Any role other than Agent is written as 'user'.
  json_append_member(out, "role", message.role == Role::Agent ? "agent" : "user");
  json parts = json::array();
  for (const Part& part : message.parts) parts.push_back(part_to_json(part));
  json_append_member(out, "parts", std::move(parts));
  if (message.task_id) json_append_member(out, "taskId", *message.task_id);
  if (message.context_id) json_append_member(out, "contextId", *message.context_id);
  if (!message.metadata.is_null()) json_append_member(out, "metadata", message.metadata);
  return out;
}

Part part_from_json(const json& value) {
  require_object(value, "part");
  Part part;
  part.kind = text_of(value, "kind", "part");
  if (part.kind.empty()) part.kind = text_of(value, "type", "part");  // older peers name it `type`
  // text is read whatever the kind; file, data and metadata are copied as raw JSON and stay null
  // when absent.
  part.text = text_of(value, "text", "part");
  part.file = json_member(value, "file");
  part.data = json_member(value, "data");
  part.metadata = json_member(value, "metadata");
  return part;
}

Message message_from_json(const json& value) {
  require_object(value, "message");
  check_kind(value, "message", "message");
  Message message;
  message.message_id = text_of(value, "messageId", "message");
  message.role = role_of(value);
  for (const json& part : optional_member(value, "parts", "message", json::value_t::array)) {
    message.parts.push_back(part_from_json(part));
  }
  message.task_id = optional_text(value, "taskId", "message");
  message.context_id = optional_text(value, "contextId", "message");
  message.metadata = json_member(value, "metadata");
  return message;
}

Task task_from_json(const json& value) {
  require_object(value, "task");
  check_kind(value, "task", "task");
  Task task;
  task.id = text_of(value, "id", "task");
  // The task must name itself, which check_belongs relies on when comparing ids below.
  if (task.id.empty()) throw std::runtime_error("A2A task: member 'id' must be a non-empty string");
  task.context_id = text_of(value, "contextId", "task");
  const json& status = optional_member(value, "status", "task", json::value_t::object);
  if (status.is_object()) {
    // A missing state keeps the Task's default; an unrecognised name throws rather than mapping to
    // Unknown.
    if (!json_member(status, "state").is_null()) {
      const std::string state = text_of(status, "state", "task status");
      const std::optional<TaskState> known = task_state_from_string(state);
      if (!known) {
        throw std::runtime_error("A2A task status: member 'state' is not a task state: '" + outside_error_text(state) +
                                 "'");
      }
      task.status.state = *known;
    }
    const json& message = optional_member(status, "message", "task status", json::value_t::object);
    if (message.is_object()) {
      task.status.message = message_from_json(message);
      // Runs after task.id and context_id are set, so the status message is checked against them.
      check_belongs(task, *task.status.message, "the status message");
    }
    task.status.timestamp = text_of(status, "timestamp", "task status");
  }
  for (const json& message : optional_member(value, "history", "task", json::value_t::array)) {
    task.history.push_back(message_from_json(message));
    check_belongs(task, task.history.back(), "a history message");
  }
  const json& artifacts = optional_member(value, "artifacts", "task", json::value_t::array);
  // Artifacts are kept as raw JSON, checked only for being an array.
  if (artifacts.is_array()) task.artifacts = artifacts;
  task.metadata = json_member(value, "metadata");
  return task;
}

AgentCard agent_card_from_json(const json& value) {
  require_object(value, "agent card");
  AgentCard card;
  card.name = text_of(value, "name", "agent card");
  card.description = text_of(value, "description", "agent card");
  card.url = text_of(value, "url", "agent card");
  card.version = text_of(value, "version", "agent card");
  card.protocol_version = text_of(value, "protocolVersion", "agent card");
  card.preferred_transport = text_of(value, "preferredTransport", "agent card");
  card.default_input_modes = strings_of(value, "defaultInputModes", "agent card");
  card.default_output_modes = strings_of(value, "defaultOutputModes", "agent card");
  const json& capabilities = optional_member(value, "capabilities", "agent card", json::value_t::object);
  // capabilities may be absent, in which case the null member is what flag_of reads from.
  card.streaming = flag_of(capabilities, "streaming", "agent card capabilities");
  card.push_notifications = flag_of(capabilities, "pushNotifications", "agent card capabilities");
  for (const json& skill : optional_member(value, "skills", "agent card", json::value_t::array)) {
    card.skills.push_back(skill_of(skill));
  }
  // raw keeps the whole card, including members not mapped into fields.
  card.raw = value;
  return card;
}

}  // namespace quillmar::a2a
