#pragma once
// Hook invocations, the receipts of their attempts, and the journal that keeps both.
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quillmar_core/hooks/hook_vocabulary.hpp"
#include "quillmar_core/json.hpp"
#include "quillmar_core/fork_gate.hpp"

namespace quillmar {

enum class HookExecutionState : std::uint8_t {
  Scheduled = 0,
  Running = 1,
  Abandoned = 2,  // the run stopped (cancelled, deadline) while it waited, or the executor had shut down
  Succeeded = 3,
  Failed = 4,
  TimedOut = 5,
};
const char* enum_name(HookExecutionState value);

// One firing of one hook for one event.
struct HookInvocation {
  std::string invocation_id;  // unique; also the idempotency key of its attempts
  std::string definition_id;
  std::string hook_id;        // the definition's id
  std::string target_id;
  std::string runner_identity;
  HookPhase phase = HookPhase::MessageAdmitted;
  HookDelivery delivery = HookDelivery::BlockingMandatory;
  HookFailureMode failure_mode = HookFailureMode::FailClosed;
  std::string run_id;
  json input;  // what the definition's mapper made of the event
};

// Limit of each text a receipt keeps (detail, error): longer texts are cut, bad UTF-8 replaced.
constexpr std::size_t kMaxReceiptTextBytes = 16 * 1024;

struct HookExecutionReceiptData {
  std::string invocation_id;
  std::uint32_t attempt = 0;
  HookExecutionState state = HookExecutionState::Scheduled;
  std::string idempotency_key;
  bool target_reached = false;  // the target was called
  bool succeeded = false;
  std::string detail;
  std::string error;
};

class HookExecutionReceipt {
 public:
  HookExecutionReceipt() = default;
  // Bounds and repairs the texts.
  static HookExecutionReceipt create(HookExecutionReceiptData data);
  const HookExecutionReceiptData& data() const { return data_; }

 private:
  HookExecutionReceiptData data_;
};

struct HookJournalEntry {
  HookInvocation invocation;
  HookExecutionState state = HookExecutionState::Scheduled;
  std::vector<HookExecutionReceipt> receipts;  // one per attempt, in order
  std::int64_t scheduled_ms = 0;
  std::int64_t finished_ms = 0;  // 0 while not finished
};

// Where a runner records what it does. Implementations are thread-safe.
class HookJournal {
 public:
  virtual ~HookJournal() = default;
  virtual void schedule(const HookInvocation& invocation) = 0;
  virtual void transition(std::string_view invocation_id, HookExecutionState state) = 0;
  virtual void record(const HookExecutionReceipt& receipt) = 0;
  virtual std::optional<HookJournalEntry> find(std::string_view invocation_id) const = 0;
  // Oldest first.
  virtual std::vector<HookJournalEntry> entries() const = 0;
};

// Keeps the last kCapacity invocations in memory, without their inputs.
class InMemoryHookJournal : public HookJournal {
 public:
  static constexpr std::size_t kCapacity = 4096;

  void schedule(const HookInvocation& invocation) override;
  void transition(std::string_view invocation_id, HookExecutionState state) override;
  void record(const HookExecutionReceipt& receipt) override;
  std::optional<HookJournalEntry> find(std::string_view invocation_id) const override;
  std::vector<HookJournalEntry> entries() const override;

 private:
  HookJournalEntry* entry(std::string_view invocation_id);

  mutable ForkSafeMutex mutex_;  // guarded inside the fork gate
  std::deque<HookJournalEntry> entries_;
  std::unordered_map<std::string, std::size_t> index_;  // invocation id -> absolute position
  std::size_t dropped_ = 0;                             // entries removed from the front
};

}  // namespace quillmar
