#pragma once
// Where a run's context ledger lives: per owner and feed an append-only history, and context
// artifacts per owner.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar_core/runtime_context/context_artifact.hpp"
#include "quillmar_core/runtime_context/history_record.hpp"

namespace quillmar {

enum class ContextStoreAppendResult : std::uint8_t { Appended, AlreadyPresent, Conflict };
enum class ContextArtifactPutResult : std::uint8_t { Stored, AlreadyPresent, Conflict };

struct ContextStoreFeed {
  std::string owner_id;
  std::string feed_id;
};

struct ContextStoreHead {
  std::uint64_t sequence = 0;             // 0 for an empty feed
  std::optional<std::string> record_id;  // absent for an empty feed
};

// A snapshot of records from_sequence..through_sequence of a feed ((0, 0): none). `digest` is their
// history_window_digest; `artifact_uri` names the range for people and logs and is never opened.
struct ContextHistoryRange {
  std::string owner_id;
  std::string feed_id;
  std::uint64_t from_sequence = 0;
  std::uint64_t through_sequence = 0;
  std::string digest;
  std::string artifact_uri;
};

// Every implementation follows these rules. Owner and feed ids must be non-empty
// (std::invalid_argument). No operation calls back into caller code.
class ContextStore {
 public:
  virtual ~ContextStore() = default;

  // Appends `record` to the feed when its sequence is head + 1, its predecessor is the head record
  // and `expected_head` (nullopt or "" for an empty feed) names the head; otherwise Conflict. A
  // record already in the feed gives AlreadyPresent (checked first, so retries are idempotent).
  // A record of another feed id: std::invalid_argument. Nothing is ever overwritten.
  virtual ContextStoreAppendResult append_history(const ContextStoreFeed& feed, const RuntimeHistoryRecord& record,
                                                  const std::optional<std::string>& expected_head) = 0;
  virtual ContextStoreHead history_head(const ContextStoreFeed& feed) const = 0;
  // (0, 0) or 1 <= from <= through <= head; anything else std::out_of_range.
  virtual ContextHistoryRange snapshot_history(const ContextStoreFeed& feed, std::uint64_t from_sequence,
                                               std::uint64_t through_sequence) const = 0;
  // The range's records as a JSON array of their canonical objects, after checking them against
  // the range's digest (std::runtime_error on a mismatch; std::out_of_range for missing records).
  virtual std::string hydrate_history(const ContextHistoryRange& range) const = 0;
  // Stored, AlreadyPresent (the same artifact), or Conflict (another text under the same id).
  virtual ContextArtifactPutResult put_artifact(std::string_view owner_id, const ContextArtifact& artifact) = 0;
  virtual std::optional<ContextArtifact> get_artifact(std::string_view owner_id,
                                                      std::string_view artifact_id) const = 0;
};

// A store whose ledger survives the process.
class DurableContextStore : public ContextStore {
 public:
  // Whether this store's ledger ends with it after all (an in-memory database file).
  virtual bool ephemeral() const noexcept { return false; }
};

// hydrate_history's records as records: each re-parsed from its canonical text, in sequence order.
// Throws std::runtime_error when the text is not what the range promises.
std::vector<RuntimeHistoryRecord> hydrate_history_records(const ContextStore& store, const ContextHistoryRange& range);

}  // namespace quillmar
