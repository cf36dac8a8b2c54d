#include "quillmar_core/runtime_context/turn_assembler.hpp"

#include <algorithm>
#include <iterator>
#include <set>
#include <stdexcept>

#include "quillmar_core/canonical.hpp"
#include "quillmar_core/completion_digest.hpp"
#include "quillmar_core/errors.hpp"
#include "quillmar_core/runtime_context/context_budget_blocked.hpp"
#include "quillmar_core/runtime_context/history_window.hpp"
#include "quillmar_core/tool_call_answers.hpp"
#include "runtime_context/artifacts_by_id.hpp"
#include "runtime_context/turn_layout.hpp"

namespace quillmar {
namespace {

using turn_layout::message_tokens;

// One message of the turn being assembled and where it came from, with the tool answers sent right
// after it (lay_out_tool_answers), which go, are counted and are dropped with it.
struct Slot {
  enum class Source { Caller, Window, Artifact };
  Source source = Source::Caller;
  std::size_t index = 0;  // into the window or the artifact list
  ChatMessage message;
  bool mandatory = false;
  bool kept = true;
  std::uint64_t tokens = 0;  // the message's and its answers'
  std::vector<ChatMessage> answers;
  std::vector<std::size_t> window_answers;  // the window messages among the answers
  bool caller_answers = false;              // whether the caller's messages are among them
};

Slot make_slot(Slot::Source source, std::size_t index, ChatMessage message, bool mandatory) {
  Slot slot{source, index, std::move(message), mandatory, true, 0, {}, {}, false};
  slot.tokens = message_tokens(slot.message);
  return slot;
}

ChatMessage artifact_message(const ContextArtifact& artifact) {
  ChatMessage message;
  message.role = "system";
  const json& content = artifact.content_ref();
  message.content = content.is_string() ? content.get<std::string>() : canonical_json(content);
  return message;
}

// `first` followed by the ids of `second` it does not hold yet, each once.
std::vector<std::string> unique_union(std::vector<std::string> first, const std::vector<std::string>& second) {
  std::set<std::string, std::less<>> seen(first.begin(), first.end());
  for (const auto& id : second) {
    if (seen.insert(id).second) first.push_back(id);
  }
  return first;
}

// The epoch's history window, checked against the digest the epoch recorded.
std::vector<RuntimeHistoryRecord> read_window(const ContextStore& store, const ContextStoreFeed& feed,
                                              const ContextEpoch& epoch) {
  if (epoch.raw_through_sequence() == 0) return {};
  ContextHistoryRange range;
  try {
    range = store.snapshot_history(feed, epoch.raw_from_sequence(), epoch.raw_through_sequence());
  } catch (const std::out_of_range&) {
    throw std::runtime_error("context epoch " + epoch.id() + ": feed " + quote_text(feed.feed_id) + " of owner " +
                             quote_text(feed.owner_id) + " does not hold records " +
                             std::to_string(epoch.raw_from_sequence()) + " to " +
                             std::to_string(epoch.raw_through_sequence()));
  }
  if (range.digest != epoch.raw_window_digest()) {
    throw std::runtime_error("context epoch " + epoch.id() + ": the stored history window of feed " +
                             quote_text(feed.feed_id) + " does not match the epoch's raw_window_digest");
  }
  return hydrate_history_records(store, range);
}

std::vector<ContextArtifact> read_artifacts(const ContextStore& store, const std::string& owner_id,
                                            const ContextEpoch& epoch) {
  std::vector<ContextArtifact> artifacts;
  artifacts.reserve(epoch.artifact_ids().size());
  for (const auto& id : epoch.artifact_ids()) {
    auto artifact = store.get_artifact(owner_id, id);
    if (!artifact) {
      throw std::runtime_error("context epoch " + epoch.id() + " names artifact " + id +
                               ", which the context store does not hold for owner " + quote_text(owner_id));
    }
    artifacts.push_back(std::move(*artifact));
  }
  return artifacts;
}

// The slots as the request sends them: the answers to each tool call move into the slot of the call
// (the stored ones wherever they are, the "did not complete" one where there is none), and tool
// messages that answer no call are left out (lay_out_tool_answers).
std::vector<Slot> lay_out_answers(std::vector<Slot> slots) {
  std::vector<const ChatMessage*> history;
  history.reserve(slots.size());
  for (const auto& slot : slots) history.push_back(&slot.message);
  const ToolAnswerLayout layout = lay_out_tool_answers(history);
  for (const auto& answers : layout.answers) {
    Slot& asking = slots[answers.after];
    give_sent_ids(answers, asking.message);
    asking.tokens = message_tokens(asking.message);
    for (std::size_t c = 0; c < answers.answer.size(); ++c) {
      const std::size_t at = answers.answer[c];
      Slot* answer = at == ToolAnswerLayout::kUnanswered ? nullptr : &slots[at];
      if (answer && answer->source == Slot::Source::Window) asking.window_answers.push_back(answer->index);
      if (answer && answer->source == Slot::Source::Caller) asking.caller_answers = true;
      ChatMessage sent = sent_answer(asking.message.tool_calls[c], answer ? &answer->message : nullptr);
      asking.tokens += message_tokens(sent);
      asking.answers.push_back(std::move(sent));
    }
  }
  std::vector<Slot> laid_out;
  laid_out.reserve(slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (layout.in_place[i]) laid_out.push_back(std::move(slots[i]));
  }
  return laid_out;
}

// Where the window may be cut at the latest: its messages from `keep_from` on stay, and so does a
// call whose answers are among what stays (the window is only ever cut at its old end).
std::size_t window_kept_from(const std::vector<Slot>& slots, std::size_t keep_from) {
  for (auto slot = slots.rbegin(); slot != slots.rend(); ++slot) {
    if (slot->source != Slot::Source::Window || slot->index >= keep_from) continue;
    const bool answered_later =
        std::any_of(slot->window_answers.begin(), slot->window_answers.end(),
                    [&](std::size_t answer) { return answer >= keep_from; });
    if (slot->caller_answers || answered_later) keep_from = slot->index;
  }
  return keep_from;
}

}  // namespace

RuntimeTurnAssembler::RuntimeTurnAssembler(ContextStore& store, std::vector<std::string> static_required_skill_artifact_ids,
                                           std::uint64_t max_input_tokens)
    : store_(store), max_input_tokens_(max_input_tokens) {
  requirements_.required_skill_artifact_ids = unique_union({}, static_required_skill_artifact_ids);
}

RuntimeTurnAssembler::RuntimeTurnAssembler(ContextStore& store, std::uint64_t max_input_tokens,
                                           RuntimeContextRequirements requirements)
    : store_(store), max_input_tokens_(max_input_tokens), requirements_(std::move(requirements)) {}

RuntimeTurn RuntimeTurnAssembler::assemble(std::string owner_id, const ContextEpoch& epoch,
                                           CompletionRequest request) const {
  return assemble(epoch, read_epoch(owner_id, epoch), std::move(request));
}

EpochContext RuntimeTurnAssembler::read_epoch(const std::string& owner_id, const ContextEpoch& epoch) const {
  const ContextStoreFeed feed{owner_id, epoch.feed_id()};
  EpochContext context;
  context.window = read_window(store_, feed, epoch);
  context.artifacts = read_artifacts(store_, owner_id, epoch);
  return context;
}

RuntimeTurn RuntimeTurnAssembler::assemble(const ContextEpoch& epoch, const EpochContext& context,
                                           CompletionRequest request,
                                           const std::function<void(CompletionParams&)>& prepare) const {
  // 1. The required artifacts: in the epoch, and skills of kind RequiredSkill.
  const std::vector<RuntimeHistoryRecord>& window = context.window;
  const std::vector<ContextArtifact>& artifacts = context.artifacts;
  const std::vector<std::string>& skills = requirements_.required_skill_artifact_ids;
  const std::vector<std::string> required = unique_union(requirements_.required_artifact_ids, skills);
  for (const auto& id : required) {
    if (!epoch.has_artifact(id))
      throw std::invalid_argument("required context artifact " + id + " is not in context epoch " + epoch.id());
  }
  if (!skills.empty()) {
    const ArtifactsById read(artifacts);
    for (const auto& id : skills) {
      const ContextArtifact* found = read.find(id);
      if (!found) throw std::runtime_error("artifact " + id + " was not read with context epoch " + epoch.id());
      if (found->kind() != ContextArtifactKind::RequiredSkill)
        throw std::invalid_argument("required skill artifact " + id + " is not of kind RequiredSkill");
    }
  }
  const std::set<std::string, std::less<>> required_set(required.begin(), required.end());

  // 2. The caller's leading system messages, the window, the caller's other messages.
  CompletionParams params = std::move(request.params());
  std::vector<ChatMessage> caller = std::move(params.messages);
  params.messages.clear();
  std::size_t lead = 0;
  while (lead < caller.size() && caller[lead].role == "system") ++lead;

  std::vector<Slot> base;
  base.reserve(caller.size() + window.size());
  for (std::size_t i = 0; i < lead; ++i) base.push_back(make_slot(Slot::Source::Caller, i, std::move(caller[i]), true));
  for (std::size_t i = 0; i < window.size(); ++i)
    base.push_back(make_slot(Slot::Source::Window, i, window[i].message(), false));
  for (std::size_t i = lead; i < caller.size(); ++i)
    base.push_back(make_slot(Slot::Source::Caller, i, std::move(caller[i]), true));
  base = lay_out_answers(std::move(base));

  std::size_t latest_user = base.size();
  for (std::size_t i = base.size(); i-- > 0;) {
    if (base[i].message.role == "user") {
      latest_user = i;
      break;
    }
  }
  // The latest user message, when it comes from the window, stays with everything after it, and so
  // does a call whose answers stay: the window is only ever cut at its old end.
  std::size_t window_keep_from = window.size();
  if (latest_user < base.size() && base[latest_user].source == Slot::Source::Window)
    window_keep_from = base[latest_user].index;
  window_keep_from = window_kept_from(base, window_keep_from);
  for (auto& slot : base) {
    if (slot.source == Slot::Source::Window && slot.index >= window_keep_from) slot.mandatory = true;
  }

  // 3. Artifacts: highest priority first, then by id; before or after the latest user message
  // (without one: after the leading system messages, or at the end).
  std::vector<std::size_t> by_rank(artifacts.size());
  for (std::size_t i = 0; i < by_rank.size(); ++i) by_rank[i] = i;
  std::sort(by_rank.begin(), by_rank.end(), [&](std::size_t a, std::size_t b) {
    if (artifacts[a].priority() != artifacts[b].priority()) return artifacts[a].priority() > artifacts[b].priority();
    return artifacts[a].id() < artifacts[b].id();
  });
  std::vector<Slot> before, after;
  for (std::size_t i : by_rank) {
    const ContextArtifact& artifact = artifacts[i];
    const bool mandatory = required_set.count(artifact.id()) > 0 || artifact.must_be_preserved();
    Slot slot = make_slot(Slot::Source::Artifact, i, artifact_message(artifact), mandatory);
    (artifact.placement() == ContextPlacement::BeforeLatestUser ? before : after).push_back(std::move(slot));
  }
  const std::size_t before_at = latest_user < base.size() ? latest_user : lead;
  const std::size_t after_at = latest_user < base.size() ? latest_user + 1 : base.size();
  std::vector<Slot> slots;
  slots.reserve(base.size() + artifacts.size());
  for (std::size_t i = 0; i <= base.size(); ++i) {
    if (i == before_at) std::move(before.begin(), before.end(), std::back_inserter(slots));
    if (i == after_at) std::move(after.begin(), after.end(), std::back_inserter(slots));
    if (i < base.size()) slots.push_back(std::move(base[i]));
  }

  // 4. The estimate, the budget and what it drops.
  const std::uint64_t fixed = turn_layout::kTurnOverheadTokens + turn_layout::tools_tokens(params.tools);
  std::uint64_t mandatory_tokens = fixed;
  std::uint64_t total = fixed;
  std::vector<Slot*> window_slots(window.size(), nullptr);
  std::vector<Slot*> artifact_slots(artifacts.size(), nullptr);
  for (auto& slot : slots) {
    total += slot.tokens;
    if (slot.mandatory) mandatory_tokens += slot.tokens;
    if (slot.source == Slot::Source::Window) window_slots[slot.index] = &slot;
    if (slot.source == Slot::Source::Artifact) artifact_slots[slot.index] = &slot;
  }
  if (max_input_tokens_ > 0) {
    if (mandatory_tokens > max_input_tokens_) {
      throw ContextBudgetBlocked("context budget blocked: mandatory input needs " + std::to_string(mandatory_tokens) +
                                 " tokens, budget is " + std::to_string(max_input_tokens_));
    }
    for (std::size_t i = 0; total > max_input_tokens_ && i < window_keep_from; ++i) {
      Slot* slot = window_slots[i];
      if (!slot) continue;  // sent with its call, or not at all
      slot->kept = false;
      total -= slot->tokens;
    }
    for (auto rank = by_rank.rbegin(); total > max_input_tokens_ && rank != by_rank.rend(); ++rank) {
      Slot& slot = *artifact_slots[*rank];
      if (slot.mandatory) continue;
      slot.kept = false;
      total -= slot.tokens;
    }
  }

  // 5. The request and its receipt.
  ContextAssemblyReceiptData data;
  data.context_epoch_id = epoch.id();
  std::vector<bool> sent(window.size(), false);
  for (auto& slot : slots) {
    if (!slot.kept) continue;
    if (slot.source == Slot::Source::Window) {
      sent[slot.index] = true;
      for (std::size_t answer : slot.window_answers) sent[answer] = true;
    } else if (slot.source == Slot::Source::Artifact) {
      const ContextArtifact& artifact = artifacts[slot.index];
      data.artifact_ids.push_back(artifact.id());
      if (artifact.kind() == ContextArtifactKind::RequiredSkill) data.required_skill_artifact_ids.push_back(artifact.id());
    }
    params.messages.push_back(std::move(slot.message));
    for (auto& answer : slot.answers) params.messages.push_back(std::move(answer));
  }
  // The window messages sent, in the order of the history.
  std::vector<std::string> window_ids;
  for (std::size_t i = 0; i < window.size(); ++i) {
    if (!sent[i]) continue;
    if (window_ids.empty()) data.raw_from_sequence = window[i].sequence();
    data.raw_through_sequence = window[i].sequence();
    window_ids.push_back(window[i].id());
  }
  // The whole window is the one the epoch recorded (and its reading checked).
  data.message_window_digest =
      !window.empty() && window_ids.size() == window.size()
          ? epoch.raw_window_digest()
          : history_window_digest(epoch.feed_id(), data.raw_from_sequence, data.raw_through_sequence, window_ids);
  if (prepare) prepare(params);
  data.normalized_request_digest = completion_request_digest(completion_request_json(params));
  data.estimated_input_tokens = total;
  data.mandatory_input_tokens = mandatory_tokens;
  ContextAssemblyReceipt receipt = ContextAssemblyReceipt::create(std::move(data), epoch, artifacts);
  return RuntimeTurn{request.with_params(std::move(params)), std::move(receipt)};
}

}  // namespace quillmar
