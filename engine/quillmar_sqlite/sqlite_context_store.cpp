/*
 * Keeps runtime-context history feeds and artifacts in SQLite tables opened through
 * open_runtime_context_database. The shared context_store_rules validate inputs, decide append and
 * put results, and check each stored row, while this code reads and writes the rows. Database work
 * runs under mutex_, with the check and the write of an append or put inside one write
 * transaction. History reads go through read_head and read_checked, which validate each row and
 * the links of the chain. Snapshot and hydrate then narrow those rows to the requested window with
 * in_window.
 */
#include "quillmar_sqlite/sqlite_context_store.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "quillmar_core/errors.hpp"
#include "quillmar_core/runtime_context/context_store_rules.hpp"
#include "quillmar_sqlite/sqlite_database.hpp"
#include "runtime_context_schema.hpp"

namespace quillmar {

namespace rules = context_store_rules;

namespace {

// Sequences are at most 2^63 - 1 in stored records; a wider bound selects the same rows.
std::int64_t sequence_bound(std::uint64_t sequence) {
  // Values above the int64 range clamp rather than wrap: UINT64_MAX binds as 9223372036854775807,
  // which is still above every stored sequence.
  return static_cast<std::int64_t>(std::min<std::uint64_t>(sequence, std::numeric_limits<std::int64_t>::max()));
}

constexpr std::string_view kStoreName = "SQLite context store";

// The sequence column of a history row; none when it holds no integer.
std::optional<std::int64_t> sequence_of(const sqlite::Statement& row) {
  // A sequence column holding text or null yields none, and stored_history_row decides what that
  // row means.
  if (!row.column_is_integer(0)) return std::nullopt;
  return row.column_int64(0);
}

}  // namespace

SQLiteContextStore::SQLiteContextStore(std::string database_path)
    : db_(sqlite::open_runtime_context_database(database_path)) {}

SQLiteContextStore::~SQLiteContextStore() = default;

bool SQLiteContextStore::ephemeral() const noexcept { return db_->ephemeral(); }

// The head row is read as every history row is: a row that is not its record is an error.
ContextStoreHead SQLiteContextStore::read_head(const ContextStoreFeed& feed) const {
  auto query = db_->prepare(
      "SELECT sequence, record_id, canonical FROM quillmar_rc_history WHERE owner_id = ?1 AND feed_id = ?2 "
      "ORDER BY sequence DESC LIMIT 1");
  query->bind(1, feed.owner_id).bind(2, feed.feed_id);
  // An empty feed gives a value-initialized head.
  if (!query->step()) return {};
  auto head = rules::stored_history_row(kStoreName, feed, sequence_of(*query), query->column_text(1),
                                        query->column_text(2));
  return ContextStoreHead{head.sequence(), head.id()};
}

ContextStoreAppendResult SQLiteContextStore::append_history(const ContextStoreFeed& feed,
                                                            const RuntimeHistoryRecord& record,
                                                            const std::optional<std::string>& expected_head) {
  rules::require_append(feed, record);
  const auto sequence = static_cast<std::int64_t>(record.sequence());
  std::lock_guard lock(mutex_);
  // The presence check, the head read and the insert share one write transaction, so no other
  // writer can add a row between the decision and the insert.
  return db_->write_transaction([&] {
    {
      auto present = db_->prepare(
          "SELECT record_id FROM quillmar_rc_history WHERE owner_id = ?1 AND feed_id = ?2 AND sequence = ?3");
      present->bind(1, feed.owner_id).bind(2, feed.feed_id).bind(3, sequence);
      // The same record id at the same sequence counts as a repeated append and returns
      // AlreadyPresent without consulting expected_head; a different id there falls through to
      // decide_append.
      if (present->step() && present->column_text(0) == record.id()) return ContextStoreAppendResult::AlreadyPresent;
    }
    // Only an Appended decision writes; any other result is returned with the table unchanged.
    auto result = rules::decide_append(read_head(feed), record, expected_head);
    if (result == ContextStoreAppendResult::Appended) {
      auto insert = db_->prepare(
          "INSERT INTO quillmar_rc_history (owner_id, feed_id, sequence, record_id, canonical) "
          "VALUES (?1, ?2, ?3, ?4, ?5)");
      insert->bind(1, feed.owner_id).bind(2, feed.feed_id).bind(3, sequence).bind(4, record.id());
      insert->bind(5, record.canonical_text());
      insert->run();
    }
    return result;
  });
}

ContextStoreHead SQLiteContextStore::history_head(const ContextStoreFeed& feed) const {
  rules::require_feed(feed);
  std::lock_guard lock(mutex_);
  // read_head takes no lock itself, because append_history calls it while already holding mutex_.
  return read_head(feed);
}

std::vector<RuntimeHistoryRecord> SQLiteContextStore::read_checked(const ContextStoreFeed& feed, std::uint64_t from,
                                                                   std::uint64_t through) const {
  std::vector<RuntimeHistoryRecord> records;
  // A range starting at 0 reads nothing.
  if (from == 0) return records;
  auto query = db_->prepare(
      "SELECT sequence, record_id, canonical FROM quillmar_rc_history WHERE owner_id = ?1 AND feed_id = ?2 "
      "AND sequence BETWEEN ?3 AND ?4 ORDER BY sequence");
  query->bind(1, feed.owner_id).bind(2, feed.feed_id);
  // The window widens by one on each side, so the rows just outside it go through require_chain
  // too. For example, from 5 through 8 selects 4 to 9, and in_window drops the extra rows later. A
  // through of UINT64_MAX is not incremented, which would wrap to 0.
  query->bind(3, sequence_bound(from - 1)).bind(4, sequence_bound(through == UINT64_MAX ? through : through + 1));
  while (query->step()) {
    records.push_back(rules::stored_history_row(kStoreName, feed, sequence_of(*query), query->column_text(1),
                                                query->column_text(2)));
  }
  std::vector<const RuntimeHistoryRecord*> chain;
  chain.reserve(records.size());
  for (const auto& record : records) chain.push_back(&record);
  rules::require_chain(feed.feed_id, chain);
  return records;
}

namespace {

// The records of `records` from `from` to `through`.
std::vector<const RuntimeHistoryRecord*> in_window(const std::vector<RuntimeHistoryRecord>& records,
                                                   std::uint64_t from, std::uint64_t through) {
  std::vector<const RuntimeHistoryRecord*> window;
  window.reserve(records.size());
  for (const auto& record : records)
    if (record.sequence() >= from && record.sequence() <= through) window.push_back(&record);
  return window;
}

}  // namespace

ContextHistoryRange SQLiteContextStore::snapshot_history(const ContextStoreFeed& feed, std::uint64_t from_sequence,
                                                         std::uint64_t through_sequence) const {
  rules::require_feed(feed);
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mutex_);
    // The range check and the row read share a read transaction, so the range is checked against
    // the same head the rows come from.
    db_->read_transaction([&] {
      rules::require_snapshot_range(from_sequence, through_sequence, read_head(feed).sequence);
      const auto records = read_checked(feed, from_sequence, through_sequence);
      for (const auto* record : in_window(records, from_sequence, through_sequence)) ids.push_back(record->id());
    });
  }
  // Every sequence in the window must be present: from 3 through 5 needs exactly 3 ids, and fewer
  // means a gap below the head.
  if (from_sequence != 0 && ids.size() != through_sequence - from_sequence + 1) {
    throw std::runtime_error("stored history of feed " + quote_text(feed.feed_id) +
                             " is missing records before its head");
  }
  return rules::make_range(feed, from_sequence, through_sequence, ids);
}

std::string SQLiteContextStore::hydrate_history(const ContextHistoryRange& range) const {
  rules::require_hydratable(range);
  std::vector<RuntimeHistoryRecord> records;
  {
    std::lock_guard lock(mutex_);
    records = read_checked(ContextStoreFeed{range.owner_id, range.feed_id}, range.from_sequence, range.through_sequence);
  }
  // The neighbouring rows read for the chain check are dropped before hydration.
  return rules::hydrated_history(range, in_window(records, range.from_sequence, range.through_sequence));
}

ContextArtifactPutResult SQLiteContextStore::put_artifact(std::string_view owner_id, const ContextArtifact& artifact) {
  rules::require_owner(owner_id);
  std::lock_guard lock(mutex_);
  return db_->write_transaction([&] {
    {
      auto held = db_->prepare("SELECT canonical FROM quillmar_rc_artifacts WHERE owner_id = ?1 AND artifact_id = ?2");
      held->bind(1, owner_id).bind(2, artifact.id());
      if (held->step()) {
        // A stored artifact is never overwritten: identical canonical text gives AlreadyPresent
        // and any difference gives Conflict.
        return held->column_text(0) == artifact.canonical_text() ? ContextArtifactPutResult::AlreadyPresent
                                                                 : ContextArtifactPutResult::Conflict;
      }
    }
    auto insert =
        db_->prepare("INSERT INTO quillmar_rc_artifacts (owner_id, artifact_id, canonical) VALUES (?1, ?2, ?3)");
    insert->bind(1, owner_id).bind(2, artifact.id()).bind(3, artifact.canonical_text());
    insert->run();
    return ContextArtifactPutResult::Stored;
  });
}

std::optional<ContextArtifact> SQLiteContextStore::get_artifact(std::string_view owner_id,
                                                                std::string_view artifact_id) const {
  rules::require_owner(owner_id);
  std::string canonical;
  {
    std::lock_guard lock(mutex_);
    auto query = db_->prepare("SELECT canonical FROM quillmar_rc_artifacts WHERE owner_id = ?1 AND artifact_id = ?2");
    query->bind(1, owner_id).bind(2, artifact_id);
    if (!query->step()) return std::nullopt;
    canonical = query->column_text(0);
  }
  // Only the copied text leaves the lock; turning it into an artifact happens after the lock is
  // released.
  return rules::stored_artifact(kStoreName, owner_id, artifact_id, canonical);
}

}  // namespace quillmar
