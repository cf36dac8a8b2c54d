/*
 * Keeps context history and artifacts in memory behind one mutex, keyed by owner and feed or by
 * owner and artifact id. A feed is a vector whose record with sequence n is read at index n-1. An
 * append is either an idempotent replay or is judged by context_store_rules::decide_append against
 * the current head. A snapshot copies the ids of a sequence span into a range, and hydrate_history
 * reads that range back and checks its chain. Artifacts accept an identical re-put and refuse
 * different content under an existing id.
 */
#include "quillmar_core/runtime_context/in_memory_context_store.hpp"

#include "quillmar_core/runtime_context/context_store_rules.hpp"

namespace quillmar {

namespace rules = context_store_rules;

namespace {

// A missing or empty feed yields a value-initialised head, the same as a feed with no records.
ContextStoreHead head_of(const std::vector<RuntimeHistoryRecord>* records) {
  if (records == nullptr || records->empty()) return {};
  return ContextStoreHead{records->back().sequence(), records->back().id()};
}

}  // namespace

const std::vector<RuntimeHistoryRecord>* InMemoryContextStore::feed_records(const std::string& owner_id,
                                                                            const std::string& feed_id) const {
  auto it = feeds_.find(Key{owner_id, feed_id});
  return it == feeds_.end() ? nullptr : &it->second;
}

ContextStoreAppendResult InMemoryContextStore::append_history(const ContextStoreFeed& feed,
                                                              const RuntimeHistoryRecord& record,
                                                              const std::optional<std::string>& expected_head) {
  // Validation runs before the lock, so malformed input is refused without waiting on other
  // callers.
  rules::require_append(feed, record);
  std::lock_guard lock(mutex_);
  // operator[] creates an empty feed on the first append to it, even if that append is then
  // refused.
  auto& records = feeds_[Key{feed.owner_id, feed.feed_id}];
  const std::uint64_t sequence = record.sequence();
  // A record already stored at its sequence with the same id is a replay. For example, re-sending
  // record 2 of a five-record feed returns AlreadyPresent instead of failing the head check.
  if (sequence <= records.size() && records[sequence - 1].id() == record.id()) {
    return ContextStoreAppendResult::AlreadyPresent;
  }
  // Everything else, including a different record at an occupied sequence, is judged against the
  // current head and the optional expected head id.
  auto result = rules::decide_append(head_of(&records), record, expected_head);
  if (result == ContextStoreAppendResult::Appended) records.push_back(record);
  return result;
}

ContextStoreHead InMemoryContextStore::history_head(const ContextStoreFeed& feed) const {
  rules::require_feed(feed);
  std::lock_guard lock(mutex_);
  return head_of(feed_records(feed.owner_id, feed.feed_id));
}

ContextHistoryRange InMemoryContextStore::snapshot_history(const ContextStoreFeed& feed, std::uint64_t from_sequence,
                                                           std::uint64_t through_sequence) const {
  rules::require_feed(feed);
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mutex_);
    const auto* records = feed_records(feed.owner_id, feed.feed_id);
    // The range is checked against the head while the lock is held, so the ids copied below are
    // those present at that moment.
    rules::require_snapshot_range(from_sequence, through_sequence, head_of(records).sequence);
    // The sequence != 0 test stops a from_sequence of 0 from reading index -1. For example, from 2
    // through 4 copies indices 1, 2 and 3.
    for (std::uint64_t sequence = from_sequence; sequence != 0 && sequence <= through_sequence; ++sequence) {
      ids.push_back((*records)[sequence - 1].id());
    }
  }
  // The range is built after the lock is released, from the copied ids only.
  return rules::make_range(feed, from_sequence, through_sequence, ids);
}

std::string InMemoryContextStore::hydrate_history(const ContextHistoryRange& range) const {
  rules::require_hydratable(range);
  std::lock_guard lock(mutex_);
  std::vector<const RuntimeHistoryRecord*> found;
  // Records past the feed's current length, or a feed that no longer exists, are simply not
  // collected. require_chain and hydrated_history then judge what was found.
  if (const auto* records = feed_records(range.owner_id, range.feed_id); records && range.from_sequence > 0) {
    for (std::uint64_t sequence = range.from_sequence; sequence <= range.through_sequence && sequence <= records->size();
         ++sequence) {
      found.push_back(&(*records)[sequence - 1]);
    }
  }
  rules::require_chain(range.feed_id, found);
  return rules::hydrated_history(range, found);
}

ContextArtifactPutResult InMemoryContextStore::put_artifact(std::string_view owner_id, const ContextArtifact& artifact) {
  rules::require_owner(owner_id);
  std::lock_guard lock(mutex_);
  // try_emplace copies the artifact in only when the owner and id pair is new.
  auto [it, inserted] = artifacts_.try_emplace(Key{std::string(owner_id), artifact.id()}, artifact);
  if (inserted) return ContextArtifactPutResult::Stored;
  // Equality is judged by canonical text, so the same id with different content is a Conflict and
  // the stored artifact is kept.
  return it->second.canonical_text() == artifact.canonical_text() ? ContextArtifactPutResult::AlreadyPresent
                                                                   : ContextArtifactPutResult::Conflict;
}

std::optional<ContextArtifact> InMemoryContextStore::get_artifact(std::string_view owner_id,
                                                                  std::string_view artifact_id) const {
  rules::require_owner(owner_id);
  std::lock_guard lock(mutex_);
  auto it = artifacts_.find(Key{std::string(owner_id), std::string(artifact_id)});
  if (it == artifacts_.end()) return std::nullopt;
  return it->second;
}

}  // namespace quillmar
