#pragma once
// The rules every context store applies, shared by the in-memory and database implementations.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar_core/runtime_context/context_store.hpp"

namespace quillmar::context_store_rules {

// std::invalid_argument for an empty owner or feed id.
void require_owner(std::string_view owner_id);
void require_feed(const ContextStoreFeed& feed);
// Also refuses a record of another feed id.
void require_append(const ContextStoreFeed& feed, const RuntimeHistoryRecord& record);

// The answer to an append of a record that is not in the feed yet, given the feed's head.
ContextStoreAppendResult decide_append(const ContextStoreHead& head, const RuntimeHistoryRecord& record,
                                       const std::optional<std::string>& expected_head);

// std::out_of_range unless (0, 0) or 1 <= from <= through <= head_sequence.
void require_snapshot_range(std::uint64_t from, std::uint64_t through, std::uint64_t head_sequence);

// The range of `feed` over records with `record_ids` (in sequence order).
ContextHistoryRange make_range(const ContextStoreFeed& feed, std::uint64_t from, std::uint64_t through,
                               const std::vector<std::string>& record_ids);

// Checks a range given to hydrate_history (ids, and the shape of from/through) before any read.
void require_hydratable(const ContextHistoryRange& range);

// The range's records (read from `from_sequence` on, in order) checked against the range: one per
// sequence (std::out_of_range when some are missing) and the digest (std::runtime_error). Returns
// the JSON array of their canonical texts.
std::string hydrated_history(const ContextHistoryRange& range, const std::vector<const RuntimeHistoryRecord*>& records);

// Checks that each of `records` (consecutive sequences of one feed, in order) names the one before it
// as its predecessor. A store reads the records around a window too (the one before it and the one
// after it, when present), so that a record replaced inside the window breaks a link it can see.
// std::runtime_error saying the stored history of `feed_id` is damaged.
void require_chain(std::string_view feed_id, const std::vector<const RuntimeHistoryRecord*>& records);

// A history row that `store` read back under (feed, sequence), re-parsed and checked against that
// key and the record id stored beside it (`sequence` is none when the column holds no integer);
// std::runtime_error naming the store, the row and what is wrong when it is damaged. The row does
// not carry its owner: a record copied into another owner's feed at the same place reads as that
// owner's.
RuntimeHistoryRecord stored_history_row(std::string_view store, const ContextStoreFeed& feed,
                                        std::optional<std::int64_t> sequence, std::string_view record_id,
                                        std::string_view text);
// An artifact read back the same way, under (owner, artifact id).
ContextArtifact stored_artifact(std::string_view store, std::string_view owner_id, std::string_view artifact_id,
                                std::string_view text);

}  // namespace quillmar::context_store_rules
