#include "quillmar_core/tool_call_answers.hpp"

#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "quillmar_core/errors.hpp"
#include "quillmar_core/keyed_hash.hpp"
#include "quillmar_core/redact.hpp"
#include "quillmar_core/text_lookup.hpp"

namespace quillmar {
namespace {

constexpr std::size_t kUnanswered = ToolAnswerLayout::kUnanswered;

// One call of one assistant message: the message's place among the layout's answers, the call's
// among its calls.
struct Asked {
  std::size_t group = 0;
  std::size_t call = 0;
};

// Text keys that come from outside, hashed with the process's key.
struct KeyedTextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return keyed_hash(text); }
};

// Ids handed out so far, and for each id that was taken again the next suffix to try: a model that
// gives thousands of calls one id has them renamed in one pass.
class DistinctIds {
 public:
  // `id` when it is not taken yet, else the first "<id>_<k>" (k >= 2) that is not; taken from now on.
  std::optional<std::string> rename(const std::string& id) {
    if (taken_.insert(id).second) return std::nullopt;
    auto [next, added] = next_suffix_.try_emplace(id, 2);
    std::string renamed;
    do {
      renamed = id + "_" + std::to_string(next->second++);
    } while (!taken_.insert(renamed).second);
    return renamed;
  }

 private:
  std::unordered_set<std::string, KeyedTextHash, std::equal_to<>> taken_;
  std::unordered_map<std::string, std::size_t, KeyedTextHash, std::equal_to<>> next_suffix_;
};

// Gives every call of the layout an id no earlier call of the request has.
void make_sent_ids_distinct(const std::vector<const ChatMessage*>& history, ToolAnswerLayout& layout) {
  DistinctIds ids;
  for (auto& answers : layout.answers) {
    const std::vector<ToolCall>& calls = history[answers.after]->tool_calls;
    for (std::size_t c = 0; c < calls.size(); ++c) {
      std::optional<std::string> renamed = ids.rename(calls[c].id);
      if (!renamed) continue;
      if (answers.sent_ids.empty()) {
        answers.sent_ids.reserve(calls.size());
        for (const auto& call : calls) answers.sent_ids.push_back(call.id);
      }
      answers.sent_ids[c] = std::move(*renamed);
    }
  }
}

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

  // Per id: the calls that wait for an answer, the next to be answered last (the latest message's
  // first call of that id), and the call it answered last.
  std::vector<std::vector<Asked>> waiting(ids.size());
  std::vector<std::optional<Asked>> answered(ids.size());
  std::vector<std::size_t> call_ids;
  std::size_t next_id = 0;
  for (std::size_t i = 0; i < history.size(); ++i) {
    const ChatMessage& message = *history[i];
    if (message.role == "tool") {
      layout.in_place[i] = false;
      const std::size_t id = index.find(ids[next_id++], id_at);
      if (!waiting[id].empty()) {
        const Asked asked = waiting[id].back();
        waiting[id].pop_back();
        layout.answers[asked.group].answer[asked.call] = i;
        answered[id] = asked;
      } else if (answered[id]) {
        layout.answers[answered[id]->group].answer[answered[id]->call] = i;  // a later answer to the same call
      }
      continue;
    }
    if (message.role != "assistant" || message.tool_calls.empty()) continue;
    const std::size_t group = layout.answers.size();
    const std::size_t count = message.tool_calls.size();
    layout.answers.push_back(ToolAnswerLayout::Answers{i, std::vector<std::size_t>(count, kUnanswered), {}});
    call_ids.clear();
    for (std::size_t c = 0; c < count; ++c) call_ids.push_back(index.find(ids[next_id++], id_at));
    for (std::size_t c = count; c-- > 0;) waiting[call_ids[c]].push_back(Asked{group, c});
  }
  make_sent_ids_distinct(history, layout);
  return layout;
}

void give_sent_ids(const ToolAnswerLayout::Answers& answers, ChatMessage& asking) {
  for (std::size_t c = 0; c < answers.sent_ids.size() && c < asking.tool_calls.size(); ++c)
    asking.tool_calls[c].id = answers.sent_ids[c];
}

ChatMessage sent_answer(const ToolCall& call, ChatMessage* stored) {
  if (!stored) return unanswered_tool_call_answer(call);
  ChatMessage answer = std::move(*stored);
  answer.tool_call_id = call.id;
  answer.tool_name = call.name;
  return answer;
}

std::vector<std::string> stored_call_ids(const std::vector<ChatMessage>& history) {
  std::vector<std::string> ids;
  for (const auto& message : history)
    if (message.role == "assistant")
      for (const auto& call : message.tool_calls) ids.push_back(call.id);
  return ids;
}

void give_calls_ids_of_their_own(std::vector<ToolCall>& calls, const std::vector<std::string>& stored_ids) {
  if (calls.empty()) return;
  DistinctIds ids;
  for (const auto& id : stored_ids) ids.rename(id);
  for (auto& call : calls)
    if (std::optional<std::string> renamed = ids.rename(call.id)) call.id = std::move(*renamed);
}

void lay_out_tool_answers(std::vector<ChatMessage>& messages) {
  std::vector<const ChatMessage*> history;
  history.reserve(messages.size());
  for (const auto& message : messages) history.push_back(&message);
  const ToolAnswerLayout layout = lay_out_tool_answers(history);

  std::vector<ChatMessage> laid_out;
  laid_out.reserve(messages.size() + layout.answers.size());
  auto next = layout.answers.begin();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (!layout.in_place[i]) continue;
    ChatMessage& asking = laid_out.emplace_back(std::move(messages[i]));
    if (next == layout.answers.end() || next->after != i) continue;
    give_sent_ids(*next, asking);
    const std::size_t at = laid_out.size() - 1;
    for (std::size_t c = 0; c < next->answer.size(); ++c) {
      const std::size_t stored = next->answer[c];
      ChatMessage answer = sent_answer(laid_out[at].tool_calls[c], stored == kUnanswered ? nullptr : &messages[stored]);
      laid_out.push_back(std::move(answer));
    }
    ++next;
  }
  messages = std::move(laid_out);
}

}  // namespace quillmar
