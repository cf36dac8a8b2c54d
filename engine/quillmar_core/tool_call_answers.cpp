#include "quillmar_core/tool_call_answers.hpp"

#include <set>
#include <string_view>

#include "quillmar_core/errors.hpp"
#include "quillmar_core/redact.hpp"

namespace quillmar {

ChatMessage unanswered_tool_call_answer(const ToolCall& call) {
  ChatMessage answer;
  answer.role = "tool";
  // The name is the model's: an error text, redacted and cut.
  answer.content = redact_error_text("Error: tool " + quote_text(call.name) +
                                     " did not complete: its turn ended before the tool answered");
  answer.tool_call_id = call.id;
  answer.tool_name = call.name;
  answer.is_error = true;
  return answer;
}

std::vector<MissingToolAnswers> missing_tool_answers(const std::vector<const ChatMessage*>& history) {
  std::vector<MissingToolAnswers> missing;
  for (std::size_t i = 0; i < history.size(); ++i) {
    const ChatMessage& asking = *history[i];
    if (asking.role != "assistant" || asking.tool_calls.empty()) continue;
    std::set<std::string_view> answered;
    std::size_t last = i;
    while (last + 1 < history.size() && history[last + 1]->role == "tool")
      answered.insert(history[++last]->tool_call_id);
    MissingToolAnswers entry;
    entry.after = last;
    for (const auto& call : asking.tool_calls)
      if (answered.insert(call.id).second) entry.answers.push_back(unanswered_tool_call_answer(call));
    if (!entry.answers.empty()) missing.push_back(std::move(entry));
    i = last;
  }
  return missing;
}

void answer_unanswered_tool_calls(std::vector<ChatMessage>& messages) {
  std::vector<const ChatMessage*> history;
  history.reserve(messages.size());
  for (const auto& message : messages) history.push_back(&message);
  std::vector<MissingToolAnswers> missing = missing_tool_answers(history);
  if (missing.empty()) return;

  std::size_t added = 0;
  for (const auto& entry : missing) added += entry.answers.size();
  std::vector<ChatMessage> answered;
  answered.reserve(messages.size() + added);
  auto next = missing.begin();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    answered.push_back(std::move(messages[i]));
    if (next == missing.end() || next->after != i) continue;
    for (auto& answer : next->answers) answered.push_back(std::move(answer));
    ++next;
  }
  messages = std::move(answered);
}

}  // namespace quillmar
