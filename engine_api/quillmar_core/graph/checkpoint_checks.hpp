#pragma once
// The shape the engine writes checkpoints and pending writes in, checked wherever a store hands one
// back or takes one in. Reading a record out of that shape fails with std::runtime_error naming the
// store, the record (its thread and id) and what is wrong; no member is defaulted, no record
// skipped. Saving one fails with std::invalid_argument, so no store keeps what it would refuse to
// read.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar_core/graph/checkpoint.hpp"

namespace quillmar::graph {

// What a read asked for: the checkpoints of a thread (load_latest, list) or the one with an id
// (load_by_id). An empty member asks nothing of that member.
struct CheckpointQuery {
  std::string_view thread_id;
  std::string_view checkpoint_id;
};

// An integer member of a stored record and the range the engine writes it in.
struct IntegerRule {
  const char* member;
  std::int64_t min;
  std::int64_t max;
  const char* meaning;  // what the member is, in messages
};
inline constexpr IntegerRule kStepRule{"step", 0, std::numeric_limits<std::int64_t>::max(), "a count"};
inline constexpr IntegerRule kTimestampRule{"timestamp", std::numeric_limits<std::int64_t>::min(),
                                            std::numeric_limits<std::int64_t>::max(), "an integer"};
static_assert(kCheckpointSchemaVersion == 4, "the schema_version rule's meaning names the versions read");
inline constexpr IntegerRule kSchemaVersionRule{"schema_version", 1, kCheckpointSchemaVersion,
                                                "a version this build reads (1 to 4)"};
inline constexpr IntegerRule kPhaseRule{"interrupt_phase", 0, static_cast<std::int64_t>(CheckpointPhase::Updated),
                                        "a checkpoint phase (0 to 4)"};

// Why `value` does not hold an integer of `rule` ("its <member> is <value>, not <meaning>"), or ""
// when it does, which is then put in `out`.
std::string integer_flaw(const IntegerRule& rule, const json& value, std::int64_t* out = nullptr);

// Why the record is not one the engine writes, or "" when it is one.
std::string checkpoint_flaw(const Checkpoint& checkpoint);
std::string pending_write_flaw(const PendingWrite& write);

// "checkpoint '<id>' of thread '<thread>'", "pending write '<task>' under checkpoint '<parent>' of
// thread '<thread>'": the records as messages name them.
std::string checkpoint_label(std::string_view checkpoint_id, std::string_view thread_id);
std::string pending_write_label(std::string_view task_id, std::string_view parent_id, std::string_view thread_id);

// Throws std::runtime_error("<store>: stored <record> is damaged: <flaw>").
[[noreturn]] void throw_damaged(std::string_view store, std::string_view record, std::string_view flaw);

// Checks a checkpoint that `store` read back for `query`: its shape, and that it is the one asked for.
void check_read_checkpoint(std::string_view store, const CheckpointQuery& query, const Checkpoint& checkpoint);
// Checks the pending writes that `store` read back for (thread, parent): each one's shape, one per task.
void check_read_writes(std::string_view store, std::string_view thread_id, std::string_view parent_id,
                       const std::vector<PendingWrite>& writes);

// Throw std::invalid_argument for a record that a store must not take in.
void check_checkpoint_to_save(const Checkpoint& checkpoint);
void check_write_to_file(const PendingWrite& write);

// The owner scope a checkpoint records ("" for none). An owner recorded so that it cannot be read
// (metadata that is no object, an owner_scope that is no string) throws BoundaryError, so a run
// refuses to continue the thread as it refuses another owner; stores never hand such a checkpoint
// over, but a store that does not check what it reads might.
std::string recorded_owner_scope(const Checkpoint& checkpoint);

// A stored value as a message shows it: null, true, false and numbers as written, anything else by
// its kind and size ("a string", "a list of 3 items", "an object of 1 member"), never its content,
// which may hold anything a run stored.
std::string shown_value(const json& value);

}  // namespace quillmar::graph
