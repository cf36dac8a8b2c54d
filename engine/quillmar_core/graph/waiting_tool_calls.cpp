#include "graph/waiting_tool_calls.hpp"

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar_core/text_lookup.hpp"

namespace quillmar::graph {

std::optional<std::size_t> waiting_tool_calls(const json& messages) {
  if (!messages.is_array()) return std::nullopt;
  std::size_t end = messages.size();
  while (end > 0 && json_member(messages[end - 1], "role") == "tool") --end;
  if (end == 0) return std::nullopt;
  const json& asking = messages[end - 1];
  const json& calls = json_member(asking, "tool_calls");
  if (json_member(asking, "role") != "assistant" || !calls.is_array() || calls.empty()) return std::nullopt;
  // The ids the tool messages after it answer: text ids (all a model writes) as they are, others (a
  // missing id, or a number a caller wrote) through their value keys.
  std::vector<std::string_view> text_answers;
  std::vector<std::string> other_answers;
  for (std::size_t j = end; j < messages.size(); ++j) {
    const json& id = json_member(messages[j], "tool_call_id");
    if (id.is_string()) {
      text_answers.push_back(id.get_ref<const std::string&>());
    } else if (std::string key; append_json_value_key(key, id)) {
      other_answers.push_back(std::move(key));
    }
  }
  const text_lookup::TextSet answered(std::move(text_answers));
  const text_lookup::TextSet answered_other(other_answers);
  for (const auto& call : calls) {
    const json& id = json_member(call, "id");
    std::string key;
    const bool found = id.is_string() ? answered.contains(id.get_ref<const std::string&>())
                                      : append_json_value_key(key, id) && answered_other.contains(key);
    if (!found) return end - 1;
  }
  return std::nullopt;
}


void check_note_leaves_calls_waiting(const json& before, const json& after) {
  const std::optional<std::size_t> asking = waiting_tool_calls(before);
  if (!asking || !after.is_array() || after.size() <= *asking || after[*asking] != before[*asking]) return;
  for (std::size_t j = after.size(); j-- > *asking + 1;) {
    const json& message = after[j];
    if (json_member(message, "role") != "assistant") continue;
    const json& calls = json_member(message, "tool_calls");
    if (calls.is_array() && !calls.empty()) return;  // calls of its own: the host's to run
    throw std::invalid_argument(
        "update_state: the assistant message added at position " + std::to_string(j) +
        " would stand after the tool calls of message " + std::to_string(*asking) +
        ", which wait for the resume that runs them; that resume runs the calls of the latest assistant "
        "message, so they would never run: add the note as a user or system message, or after the resume");
  }
}

}  // namespace quillmar::graph
