#include <stdexcept>
#include <utility>

#include "quillmar_a2a/records.hpp"

namespace quillmar::a2a {

namespace {

constexpr const char* kStateNames[] = {"submitted", "working",  "input-required", "completed", "canceled",
                                       "failed",    "rejected", "auth-required",  "unknown"};

std::string text_of(const json& object, const char* key, const char* what) {
  const json& member = json_member(object, key);
  if (member.is_string()) return member.get<std::string>();
  if (member.is_null()) return {};
  throw std::runtime_error(std::string("A2A ") + what + ": member '" + key + "' must be a string");
}

std::optional<std::string> optional_text(const json& object, const char* key, const char* what) {
  const json& member = json_member(object, key);
  if (member.is_null()) return std::nullopt;
  if (!member.is_string()) throw std::runtime_error(std::string("A2A ") + what + ": member '" + key + "' must be a string");
  return member.get<std::string>();
}

bool flag_of(const json& object, const char* key) {
  const json& member = json_member(object, key);
  return member.is_boolean() && member.get<bool>();
}

std::vector<std::string> strings_of(const json& object, const char* key) {
  std::vector<std::string> out;
  const json& member = json_member(object, key);
  if (!member.is_array()) return out;
  for (const json& item : member) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

const json& require_object(const json& value, const char* what) {
  if (!value.is_object()) throw std::runtime_error(std::string("A2A ") + what + ": expected a JSON object");
  return value;
}

}  // namespace

std::string task_state_to_string(TaskState state) {
  auto index = static_cast<std::int32_t>(state);
  if (index < 0 || index > static_cast<std::int32_t>(TaskState::Unknown)) return "unknown";
  return kStateNames[index];
}

TaskState task_state_from_string(std::string_view text) {
  for (std::int32_t i = 0; i <= static_cast<std::int32_t>(TaskState::Unknown); ++i) {
    if (text == kStateNames[i]) return static_cast<TaskState>(i);
  }
  if (text == "cancelled") return TaskState::Canceled;
  return TaskState::Unknown;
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
  part.text = text_of(value, "text", "part");
  part.file = json_member(value, "file");
  part.data = json_member(value, "data");
  part.metadata = json_member(value, "metadata");
  return part;
}

Message message_from_json(const json& value) {
  require_object(value, "message");
  Message message;
  message.message_id = text_of(value, "messageId", "message");
  message.role = text_of(value, "role", "message") == "agent" ? Role::Agent : Role::User;
  const json& parts = json_member(value, "parts");
  if (parts.is_array()) {
    for (const json& part : parts) message.parts.push_back(part_from_json(part));
  }
  message.task_id = optional_text(value, "taskId", "message");
  message.context_id = optional_text(value, "contextId", "message");
  message.metadata = json_member(value, "metadata");
  return message;
}

Task task_from_json(const json& value) {
  require_object(value, "task");
  Task task;
  task.id = text_of(value, "id", "task");
  task.context_id = text_of(value, "contextId", "task");
  const json& status = json_member(value, "status");
  if (status.is_object()) {
    task.status.state = task_state_from_string(text_of(status, "state", "task status"));
    const json& message = json_member(status, "message");
    if (message.is_object()) task.status.message = message_from_json(message);
    task.status.timestamp = text_of(status, "timestamp", "task status");
  }
  const json& history = json_member(value, "history");
  if (history.is_array()) {
    for (const json& message : history) task.history.push_back(message_from_json(message));
  }
  const json& artifacts = json_member(value, "artifacts");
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
  card.default_input_modes = strings_of(value, "defaultInputModes");
  card.default_output_modes = strings_of(value, "defaultOutputModes");
  const json& capabilities = json_member(value, "capabilities");
  card.streaming = flag_of(capabilities, "streaming");
  card.push_notifications = flag_of(capabilities, "pushNotifications");
  const json& skills = json_member(value, "skills");
  if (skills.is_array()) {
    for (const json& skill : skills) {
      const json& id = json_member(skill, "id");
      const json& name = json_member(skill, "name");
      if (id.is_string()) {
        card.skills.push_back(id.get<std::string>());
      } else if (name.is_string()) {
        card.skills.push_back(name.get<std::string>());
      }
    }
  }
  card.raw = value;
  return card;
}

}  // namespace quillmar::a2a
