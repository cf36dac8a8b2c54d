#include "runtime_context/stored_order_layout.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>

#include "quillmar_core/text_lookup.hpp"

namespace quillmar::stored_order {
namespace {

constexpr std::size_t kUnanswered = std::numeric_limits<std::size_t>::max();
constexpr std::size_t kRepeated = kUnanswered - 1;  // an id its message already gave: one call

// One call of one assistant message: the message's place among the layout's answers, the call's
// among its calls.
struct Asked {
  std::size_t group = 0;
  std::size_t call = 0;
};

}  // namespace

Layout lay_out(const std::vector<const ChatMessage*>& history) {
  Layout layout;
  layout.in_place.assign(history.size(), true);
  // Every id the history names, numbered by the first of them that is the same text.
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

  std::vector<std::vector<std::size_t>> answer_at;       // per group and call: the answer's position
  std::vector<std::vector<Asked>> waiting(ids.size());     // unanswered calls by id, latest last
  std::vector<std::optional<Asked>> answered(ids.size());  // the call each id answered last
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
        answer_at[answered[id]->group][answered[id]->call] = i;
      }
      continue;
    }
    if (message.role != "assistant" || message.tool_calls.empty()) continue;
    const std::size_t group = layout.answers.size();
    layout.answers.push_back(Layout::Answers{i, {}, {}});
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
    Layout::Answers& answers = layout.answers[group];
    for (std::size_t c = 0; c < answer_at[group].size(); ++c) {
      const std::size_t at = answer_at[group][c];
      if (at == kUnanswered) {
        answers.unanswered.push_back(c);
      } else if (at != kRepeated) {
        answers.stored.push_back(at);
      }
    }
    std::sort(answers.stored.begin(), answers.stored.end());
  }
  return layout;
}

}  // namespace quillmar::stored_order
