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
  // The ids the tool messages after it answer, by their value keys (a text id, all a model writes, or
  // a missing id or a number a caller wrote), each counted: calls that share an id take one answer
  // each, in order.
  std::vector<std::string> answer_keys;
  for (std::size_t j = end; j < messages.size(); ++j)
    if (std::string key; append_json_value_key(key, json_member(messages[j], "tool_call_id")))
      answer_keys.push_back(std::move(key));
  const auto key_at = [&](std::size_t position) -> std::string_view { return answer_keys[position]; };
  const text_lookup::TextIndex answers(answer_keys.size(), key_at);
  std::vector<std::size_t> unused(answer_keys.size(), 0);  // per key (its first answer): answers not yet counted
  for (const auto& key : answer_keys) ++unused[answers.find(key, key_at)];
  for (const auto& call : calls) {
    std::string key;
    const std::size_t found = append_json_value_key(key, json_member(call, "id")) ? answers.find(key, key_at)
                                                                                  : text_lookup::npos;
    if (found == text_lookup::npos || unused[found] == 0) return end - 1;
    --unused[found];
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
