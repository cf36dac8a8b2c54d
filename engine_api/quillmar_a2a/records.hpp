#pragma once
// The Agent-to-Agent vocabulary: task states, roles, parts, messages, tasks and agent cards.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar_core/json.hpp"

namespace quillmar::a2a {

enum class TaskState : std::int32_t {
  Submitted = 0,
  Working = 1,
  InputRequired = 2,
  Completed = 3,
  Canceled = 4,
  Failed = 5,
  Rejected = 6,
  AuthRequired = 7,
  Unknown = 8,
};

enum class Role : std::int32_t { User = 0, Agent = 1 };

// The wire form ("input-required"); task_state_from_string gives nullopt for text that names no state.
std::string task_state_to_string(TaskState state);
std::optional<TaskState> task_state_from_string(std::string_view text);

// One content fragment. `kind` is "text", "file" or "data"; file and data parts keep their
// payload in `file` / `data`.
struct Part {
  std::string kind = "text";
  std::string text;
  json file;
  json data;
  json metadata;

  static Part text_part(std::string text);
};

struct Message {
  std::string message_id;
  Role role = Role::User;
  std::vector<Part> parts;
  std::optional<std::string> task_id;
  std::optional<std::string> context_id;
  json metadata;
};

struct TaskStatus {
  TaskState state = TaskState::Unknown;
  std::optional<Message> message;
  std::string timestamp;
};

struct Task {
  std::string id;
  std::string context_id;
  TaskStatus status;
  std::vector<Message> history;
  json artifacts = json::array();
  json metadata;
};

struct AgentCard {
  std::string name;
  std::string description;
  std::string url;  // informational: requests always go to the client's own base URL
  std::string version;
  std::string protocol_version;
  std::string preferred_transport;
  std::vector<std::string> default_input_modes;
  std::vector<std::string> default_output_modes;
  bool streaming = false;
  bool push_notifications = false;
  std::vector<std::string> skills;  // skill ids
  json raw = json::object();        // the card as served
};

// Wire conversions. The readers throw std::runtime_error for values of the wrong shape, for a
// `kind`, `role` or task state the protocol does not define, for a task without an id, and for a
// task whose status message or history names another task or context than its own.
json part_to_json(const Part& part);
json message_to_json(const Message& message);
Part part_from_json(const json& value);
Message message_from_json(const json& value);
Task task_from_json(const json& value);
AgentCard agent_card_from_json(const json& value);

}  // namespace quillmar::a2a
