#include "quillmar_core/tool_call_answers.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>

#include "quillmar_core/errors.hpp"
#include "quillmar_core/redact.hpp"
#include "quillmar_core/text_lookup.hpp"

namespace quillmar {
namespace {

constexpr std::size_t kUnanswered = std::numeric_limits<std::size_t>::max();
constexpr std::size_t kRepeated = kUnanswered - 1;  // an id its message already made: one call

// One call of one assistant message: the message's place among the layout's answers, the call's
// among its calls.
struct Asked {
  std::size_t group = 0;
  std::size_t call = 0;
};

}  // namespace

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

ToolAnswerLayout lay_out_tool_answers(const std::vector<const ChatMessage*>& history) {
  ToolAnswerLayout layout;
  layout.in_place.assign(history.size(), true);
  // Every id the history names (its calls', its tool messages'), numbered by the first of them that
  // is the same text: ids come from models and hosts, so they are found through keyed hashes.
  std::vector<std::string_view> ids;
  for (const ChatMessage* message : history) {
    if (message->role == "tool") {
      ids.push_back(message->tool_call_id);
    } else if (message->role == "assistant") {
      for (const auto& call : message->tool_calls) ids.push_back(call.id);
    }
  }
  const auto id_at = [&](std::size_t position) { return ids[position]; };
  const text_lookup::TextIndex index(ids.size(), id_at);

  std::vector<std::vector<std::size_t>> answer_at;  // per group and call: the answer's position
  std::vector<std::vector<Asked>> waiting(ids.size());            // unanswered calls by id, latest last
  std::vector<std::optional<Asked>> answered(ids.size());         // the call each id answered last
  std::size_t next_id = 0;
  for (std::size_t i = 0; i < history.size(); ++i) {
    const ChatMessage& message = *history[i];
    if (message.role == "tool") {
      layout.in_place[i] = false;
      const std::size_t id = index.find(ids[next_id++], id_at);
      if (!waiting[id].empty()) {
        const Asked asked = waiting[id].back();
        waiting[id].pop_back();
        answer_at[asked.group][asked.call] = i;
        answered[id] = asked;
      } else if (answered[id]) {
        answer_at[answered[id]->group][answered[id]->call] = i;  // a later answer to the same call
      }
      continue;
    }
    if (message.role != "assistant" || message.tool_calls.empty()) continue;
    const std::size_t group = layout.answers.size();
    layout.answers.push_back(ToolAnswerLayout::Answers{i, {}, {}});
    std::vector<std::size_t>& at = answer_at.emplace_back(message.tool_calls.size(), kUnanswered);
    for (std::size_t c = 0; c < message.tool_calls.size(); ++c) {
      std::vector<Asked>& open = waiting[index.find(ids[next_id++], id_at)];
      if (!open.empty() && open.back().group == group) {
        at[c] = kRepeated;
      } else {
        open.push_back(Asked{group, c});
      }
    }
  }

  for (std::size_t group = 0; group < layout.answers.size(); ++group) {
    ToolAnswerLayout::Answers& answers = layout.answers[group];
    const std::vector<ToolCall>& calls = history[answers.after]->tool_calls;
    for (std::size_t c = 0; c < calls.size(); ++c) {
      const std::size_t at = answer_at[group][c];
      if (at == kUnanswered) {
        answers.missing.push_back(unanswered_tool_call_answer(calls[c]));
      } else if (at != kRepeated) {
        answers.stored.push_back(at);
      }
    }
    std::sort(answers.stored.begin(), answers.stored.end());
  }
  return layout;
}

void lay_out_tool_answers(std::vector<ChatMessage>& messages) {
  std::vector<const ChatMessage*> history;
  history.reserve(messages.size());
  for (const auto& message : messages) history.push_back(&message);
  ToolAnswerLayout layout = lay_out_tool_answers(history);

  std::vector<ChatMessage> laid_out;
  laid_out.reserve(messages.size() + layout.answers.size());
  auto next = layout.answers.begin();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (!layout.in_place[i]) continue;
    laid_out.push_back(std::move(messages[i]));
    if (next == layout.answers.end() || next->after != i) continue;
    for (std::size_t at : next->stored) laid_out.push_back(std::move(messages[at]));
    for (auto& answer : next->missing) laid_out.push_back(std::move(answer));
    ++next;
  }
  messages = std::move(laid_out);
}

}  // namespace quillmar
