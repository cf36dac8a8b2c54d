/*
 * Keeps a bounded, mutex-guarded record of hook invocations. schedule adds an entry and evicts the
 * oldest once kCapacity is reached; transition and record update an entry by invocation id; find
 * and entries return copies. index_ maps each id to an absolute sequence number (dropped_ plus its
 * deque position at insertion), so subtracting the current dropped_ locates it after front
 * evictions. Receipts pass through create, which redacts and bounds their texts.
 */
#include "quillmar_core/hooks/hook_journal.hpp"

#include <array>

#include "quillmar_core/canonical.hpp"
#include "quillmar_core/redact.hpp"
#include "quillmar_core/utf8.hpp"

namespace quillmar {

// Names are looked up by the enumerator's numeric value, so their order must follow the enum's;
// any value past the table gives nullptr.
const char* enum_name(HookExecutionState value) {
  static constexpr std::array<const char*, 6> names{"Scheduled", "Running", "Abandoned",
                                                    "Succeeded", "Failed",  "TimedOut"};
  const auto index = static_cast<std::size_t>(value);
  return index < names.size() ? names[index] : nullptr;
}

HookExecutionReceipt HookExecutionReceipt::create(HookExecutionReceiptData data) {
  // Texts reported by hook targets may quote credentials or carry a Python traceback.
  data.detail = bounded_utf8(redact_error_text(data.detail), kMaxReceiptTextBytes);
  data.error = bounded_utf8(redact_error_text(data.error), kMaxReceiptTextBytes);
  HookExecutionReceipt receipt;
  receipt.data_ = std::move(data);
  return receipt;
}

void InMemoryHookJournal::schedule(const HookInvocation& invocation) {
  std::lock_guard lock(mutex_);
  // A repeated id is ignored, so the first schedule's entry and timestamp stay.
  if (index_.count(invocation.invocation_id)) return;
  if (entries_.size() == kCapacity) {
    index_.erase(entries_.front().invocation.invocation_id);
    entries_.pop_front();
    ++dropped_;
  }
  HookJournalEntry entry;
  entry.invocation = invocation;
  entry.invocation.input = json();  // an input may hold a whole request: the journal keeps ids and outcomes
  entry.scheduled_ms = now_ms();
  // Example: with dropped_ 3 and two entries, this entry is stored as 5 at deque position 2; after
  // one more eviction, 5 - 4 gives position 1.
  index_.emplace(invocation.invocation_id, dropped_ + entries_.size());
  entries_.push_back(std::move(entry));
}

// Takes no lock: callers must already hold mutex_.
HookJournalEntry* InMemoryHookJournal::entry(std::string_view invocation_id) {
  auto it = index_.find(std::string(invocation_id));
  if (it == index_.end()) return nullptr;
  return &entries_[it->second - dropped_];
}

void InMemoryHookJournal::transition(std::string_view invocation_id, HookExecutionState state) {
  std::lock_guard lock(mutex_);
  HookJournalEntry* found = entry(invocation_id);
  if (!found) return;
  found->state = state;
  // Every state other than Scheduled and Running stamps finished_ms, and a later such transition
  // overwrites it.
  if (state != HookExecutionState::Scheduled && state != HookExecutionState::Running) found->finished_ms = now_ms();
}

void InMemoryHookJournal::record(const HookExecutionReceipt& receipt) {
  std::lock_guard lock(mutex_);
  // Receipts for unknown or evicted ids are dropped.
  if (HookJournalEntry* found = entry(receipt.data().invocation_id)) found->receipts.push_back(receipt);
}

std::optional<HookJournalEntry> InMemoryHookJournal::find(std::string_view invocation_id) const {
  std::lock_guard lock(mutex_);
  auto it = index_.find(std::string(invocation_id));
  if (it == index_.end()) return std::nullopt;
  return entries_[it->second - dropped_];
}

std::vector<HookJournalEntry> InMemoryHookJournal::entries() const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

}  // namespace quillmar
