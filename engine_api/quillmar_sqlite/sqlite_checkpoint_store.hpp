#pragma once
// Durable single-file checkpoint store on SQLite.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "quillmar_core/graph/newest_checkpoints.hpp"
#include "quillmar_core/graph/checkpoint_store.hpp"

namespace quillmar::sqlite {
class ClaimFile;
class Database;
}

namespace quillmar::graph {

// Opens (or creates) the database file and its quillmar_ tables in the constructor; every failure
// there throws. The tables:
//   quillmar_migrations         applied schema versions
//   quillmar_checkpoints        keyed by (thread_id, checkpoint_id); `seq` is the insert sequence,
//                               so the latest checkpoint is the one with the highest seq
//   quillmar_checkpoint_blobs   channel values, stored once per (thread_id, content digest)
//   quillmar_checkpoint_writes  pending writes keyed by (thread_id, parent_checkpoint_id, task_id),
//                               `idx` giving the filing order
// Another process may open the same file at the same time (WAL, busy timeout). Operations of one
// store object are serialised by a mutex; no callback runs while it is held.
// Threads are claimed (claim_thread) with open-file-description locks on a side file named after
// the database file's full path with "-claims" appended, opened on the first claim: one byte per
// thread (at the thread's claim key shifted right by two), held by this store object. The kernel
// drops such a lock the moment the last descriptor of its open file description closes, so a
// process that dies frees its threads at once. A ":memory:" or temporary database claims nothing.
// Fenced writes check, inside their write transaction, that the thread's newest checkpoint is the
// fence's head. A claim finds the claims file at the path replaced and takes the held claims again
// on the new one; those another holder took meanwhile are lost, and writes under them fail.
class SqliteCheckpointStore : public CheckpointStore {
 public:
  explicit SqliteCheckpointStore(const std::string& db_path);
  ~SqliteCheckpointStore() override;

  std::string name() const override;
  void save(const Checkpoint& checkpoint) override;
  void save_fenced(const Checkpoint& checkpoint, WriteFence& fence) override;
  std::optional<Checkpoint> load_latest(const std::string& thread_id) override;
  std::optional<Checkpoint> load_by_id(const std::string& checkpoint_id) override;
  std::vector<Checkpoint> list(const std::string& thread_id, int limit) override;
  void delete_thread(const std::string& thread_id) override;
  std::unique_ptr<ThreadLease> claim_thread(const std::string& thread_id) override;

  void put_writes(const std::string& thread_id, const std::string& parent_checkpoint_id,
                  const PendingWrite& write) override;
  void put_writes_fenced(const std::string& thread_id, const std::string& parent_checkpoint_id,
                         const PendingWrite& write, const WriteFence& fence) override;
  std::vector<PendingWrite> get_writes(const std::string& thread_id, const std::string& parent_checkpoint_id) override;
  void clear_writes(const std::string& thread_id, const std::string& parent_checkpoint_id) override;

  // Number of distinct channel-value blobs held (distinct per thread).
  std::size_t blob_count();
  // How long an operation waits for the file while another connection writes it, or for another
  // operation of this store, in ms (0: no limit); then it fails ("database is locked"). Calls made by
  // a run also end at the run's stop. Default 10000. std::invalid_argument for a negative value.
  long long wait_timeout_ms() const;
  void set_wait_timeout_ms(long long timeout_ms);
  // At most how many bytes the store keeps, across its threads, of what each one's next load and save
  // need (its newest checkpoint; NewestCheckpoints::kDefaultLimitBytes unless set; 0 keeps nothing).
  std::size_t thread_cache_bytes() { return newest_.limit_bytes(); }
  void set_thread_cache_bytes(std::size_t limit) { newest_.set_limit_bytes(limit); }

 private:
  void write_checkpoint(const Checkpoint& checkpoint, const WriteFence* fence);
  void file_write(const std::string& thread_id, const std::string& parent_checkpoint_id, const PendingWrite& write,
                  const WriteFence* fence);
  // Throws ThreadChangedError unless `fence` holds; runs inside the write transaction.
  void check_fence(const std::string& thread_id, const WriteFence& fence);
  // With `lists_apart`, the checkpoints share their lists (Checkpoint::lists_apart).
  std::vector<Checkpoint> select_checkpoints(const char* sql, const std::string& key, int limit,
                                             bool lists_apart = false);
  // The thread's newest checkpoint as kept in newest_ once it is known current, read (and kept)
  // otherwise; null for a thread without one. Runs under the store's lock.
  std::shared_ptr<const NewestCheckpoint> newest_of(const std::string& thread_id);
  std::int64_t data_version();

  std::unique_lock<std::timed_mutex> lock_store();

  std::timed_mutex mutex_;
  std::unique_ptr<sqlite::Database> db_;
  // Each entry is stamped with the connection's data_version when it was last known current: while
  // that is still the connection's data_version, no other connection has written since.
  NewestCheckpoints newest_;
  std::shared_ptr<sqlite::ClaimFile> claims_;  // null for an in-memory or temporary database
};

}  // namespace quillmar::graph
