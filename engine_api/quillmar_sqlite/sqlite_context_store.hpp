#pragma once
// A durable context store in one SQLite file (tables quillmar_rc_history and quillmar_rc_artifacts).
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quillmar_core/runtime_context/context_store.hpp"

namespace quillmar {

namespace sqlite {
class Database;
}

// Opens (or creates) the database in the constructor; every failure there throws. Commits are
// synced (synchronous=FULL). Another process, or a checkpoint or dispatch-receipt store, may use
// the same file at the same time. Records are re-parsed and checked when read back, so a damaged
// row is a std::runtime_error, never a wrong record. One connection per store, behind a mutex.
class SQLiteContextStore : public DurableContextStore {
 public:
  explicit SQLiteContextStore(std::string database_path);
  ~SQLiteContextStore() override;

  ContextStoreAppendResult append_history(const ContextStoreFeed& feed, const RuntimeHistoryRecord& record,
                                          const std::optional<std::string>& expected_head) override;
  ContextStoreHead history_head(const ContextStoreFeed& feed) const override;
  ContextHistoryRange snapshot_history(const ContextStoreFeed& feed, std::uint64_t from_sequence,
                                       std::uint64_t through_sequence) const override;
  std::string hydrate_history(const ContextHistoryRange& range) const override;
  ContextArtifactPutResult put_artifact(std::string_view owner_id, const ContextArtifact& artifact) override;
  std::optional<ContextArtifact> get_artifact(std::string_view owner_id, std::string_view artifact_id) const override;

  // Whether the database lives only as long as this store (":memory:" or "").
  bool ephemeral() const noexcept override;

 private:
  ContextStoreHead read_head(const ContextStoreFeed& feed) const;
  // The stored records from `from` to `through` (none for 0) with the ones just before and after
  // them, each checked against its key and all against the predecessor chain. Needs mutex_.
  std::vector<RuntimeHistoryRecord> read_checked(const ContextStoreFeed& feed, std::uint64_t from,
                                                 std::uint64_t through) const;

  mutable std::mutex mutex_;
  std::unique_ptr<sqlite::Database> db_;
};

}  // namespace quillmar
