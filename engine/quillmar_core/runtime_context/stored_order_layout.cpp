/*
 * Works out, in one pass over a history, which tool messages answer which calls of each assistant
 * message, so a turn can be sent in stored order. Every tool message leaves its own place, and the
 * answers are listed after the assistant message that made the call. HistoryCallIds gives each id
 * a number, WaitingCalls holds the calls still waiting per number, and answer_at records where
 * each call's answer sits. A second pass turns those positions into sorted stored lists and the
 * indexes of unanswered calls.
 */
#include "runtime_context/stored_order_layout.hpp"

#include <algorithm>
#include <limits>

#include "quillmar_core/tool_call_answers.hpp"

namespace quillmar::stored_order {
namespace {

// Both markers sit at the top of size_t, above any real message position, so they never clash with
// an answer's position.
constexpr std::size_t kUnanswered = std::numeric_limits<std::size_t>::max();
constexpr std::size_t kRepeated = kUnanswered - 1;  // an id its message already gave: one call

}  // namespace

Layout lay_out(const std::vector<const ChatMessage*>& history) {
  Layout layout;
  // Every message starts in place. Only the tool branch below clears the flag.
  layout.in_place.assign(history.size(), true);
  const HistoryCallIds ids(history);

  std::vector<std::vector<std::size_t>> answer_at;  // per group and call: the answer's position
  WaitingCalls waiting(ids.size());
  // Counts every tool message and every tool call in history order, and ids.number maps that count
  // to the id's number.
  std::size_t next_id = 0;
  for (std::size_t i = 0; i < history.size(); ++i) {
    const ChatMessage& message = *history[i];
    if (message.role == "tool") {
      layout.in_place[i] = false;
      // A tool message leaves its place even when it answers nothing. Writing the position
      // overwrites any earlier answer recorded for that call.
      if (const auto asked = waiting.answer(ids.number(next_id++))) answer_at[asked->group][asked->call] = i;
      continue;
    }
    if (message.role != "assistant" || message.tool_calls.empty()) continue;
    // The group is the index of this message's entry in layout.answers, which answer_at mirrors.
    const std::size_t group = layout.answers.size();
    layout.answers.push_back(Layout::Answers{i, {}, {}});
    std::vector<std::size_t>& at = answer_at.emplace_back(message.tool_calls.size(), kUnanswered);
    for (std::size_t c = 0; c < message.tool_calls.size(); ++c) {
      const std::size_t id = ids.number(next_id++);
      if (!waiting.waiting(id).empty() && waiting.waiting(id).back().group == group) {
        at[c] = kRepeated;
      } else {
        waiting.wait(id, WaitingCalls::Call{group, c});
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
    // Keeps the answers in history order. Positions 7 and 5 become [5, 7].
    std::sort(answers.stored.begin(), answers.stored.end());
  }
  return layout;
}

}  // namespace quillmar::stored_order
