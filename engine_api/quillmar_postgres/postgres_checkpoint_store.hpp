#pragma once
// Durable multi-process checkpoint store on PostgreSQL.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "quillmar_core/graph/newest_checkpoints.hpp"
#include "quillmar_core/fork_gate.hpp"
#include "quillmar_core/graph/checkpoint_store.hpp"
#include "quillmar_core/graph/store_wait.hpp"

namespace quillmar {
class ThreadPool;
}

namespace quillmar::postgres {
class ClaimSession;
class Pool;
}

namespace quillmar::graph {

// Opens its connection pool and creates its quillmar_ tables in the constructor; every failure
// there throws, and no message carries the connection string or its password. The schema is the
// one of SqliteCheckpointStore:
//   quillmar_migrations         applied schema versions
//   quillmar_checkpoints        keyed by (thread_id, checkpoint_id); the latest checkpoint of a
//                               thread is the one with the highest insert sequence `seq`
//   quillmar_checkpoint_blobs   channel values, stored once per (thread_id, content digest)
//   quillmar_checkpoint_writes  pending writes keyed by (thread_id, parent_checkpoint_id, task_id),
//                               `idx` giving the filing order
// Every operation is one statement (so one transaction) that is safe to repeat: when a pooled
// connection turns out broken, it is replaced and the statement runs once more. A pooled
// connection is held only for the statement itself, never while other code runs, so a caller
// waiting for one (even holding the Python interpreter lock) always gets it. The asynchronous
// operations run their statement on the store's own threads and resume on the caller's executor.
// Threads are claimed (claim_thread) with session-level advisory locks, pg_try_advisory_lock on
// the thread's claim key, taken on one connection of the store's own, outside the pool (so claims
// never wait for a pooled connection): the server frees them the moment that session ends, which
// it notices at once when the holding process dies, and through TCP keepalives (set on that
// session: about 60 s) when the holder's host or network vanishes. That session turns off the
// server's idle-session and statement time-outs for itself.
// Fenced writes move the thread's row in quillmar_thread_heads from the head they expect; a row out
// of step with the thread's history (rows deleted or edited by hand) is repaired from the history
// when a fenced write finds it so, and the write runs once more.
// A write commits only while its wait is still on (pg_pool.hpp). One whose commit went out but whose
// answer was given up fails with StoreOutcomeUnknown ("outcome unknown"), and its thread is unsettled:
// this store's next operation on the thread first waits for the thread's lock, which the write holds
// until the server has committed or rolled it back, so it sees the outcome.
// The thread's newest checkpoint is kept (NewestCheckpoints) and checked at each load_latest against
// the thread's newest row by one statement, which sends the row's values only when it differs.
class PostgresCheckpointStore : public CheckpointStore {
 public:
  // pool_size: 1 to kMaxPoolSize connections (std::invalid_argument otherwise).
  PostgresCheckpointStore(const std::string& conn_str, std::size_t pool_size);
  ~PostgresCheckpointStore() override;

  std::string name() const override;
  void save(const Checkpoint& checkpoint) override;
  void save_fenced(const Checkpoint& checkpoint, WriteFence& fence) override;
  std::optional<Checkpoint> load_latest(const std::string& thread_id) override;
  std::optional<Checkpoint> load_by_id(const std::string& checkpoint_id) override;
  std::vector<Checkpoint> list(const std::string& thread_id, int limit) override;
  void delete_thread(const std::string& thread_id) override;
  std::unique_ptr<ThreadLease> claim_thread(const std::string& thread_id) override;

  asio::awaitable<void> save_async(const Checkpoint& checkpoint) override;
  asio::awaitable<void> save_fenced_async(const Checkpoint& checkpoint, WriteFence& fence) override;
  asio::awaitable<std::optional<Checkpoint>> load_latest_async(const std::string& thread_id) override;
  asio::awaitable<std::optional<Checkpoint>> load_by_id_async(const std::string& checkpoint_id) override;
  asio::awaitable<std::vector<Checkpoint>> list_async(const std::string& thread_id, int limit) override;
  asio::awaitable<void> delete_thread_async(const std::string& thread_id) override;
  asio::awaitable<std::unique_ptr<ThreadLease>> claim_thread_async(const std::string& thread_id) override;

  void put_writes(const std::string& thread_id, const std::string& parent_checkpoint_id,
                  const PendingWrite& write) override;
  void put_writes_fenced(const std::string& thread_id, const std::string& parent_checkpoint_id,
                         const PendingWrite& write, const WriteFence& fence) override;
  std::vector<PendingWrite> get_writes(const std::string& thread_id, const std::string& parent_checkpoint_id) override;
  void clear_writes(const std::string& thread_id, const std::string& parent_checkpoint_id) override;

  asio::awaitable<void> put_writes_async(const std::string& thread_id, const std::string& parent_checkpoint_id,
                                         const PendingWrite& write) override;
  asio::awaitable<void> put_writes_fenced_async(const std::string& thread_id, const std::string& parent_checkpoint_id,
                                                const PendingWrite& write, const WriteFence& fence) override;
  asio::awaitable<std::vector<PendingWrite>> get_writes_async(const std::string& thread_id,
                                                              const std::string& parent_checkpoint_id) override;
  asio::awaitable<void> clear_writes_async(const std::string& thread_id,
                                           const std::string& parent_checkpoint_id) override;

  std::size_t pool_size() const;
  std::size_t reconnect_count() const;
  // How long one wait of an operation (a free pooled connection, a new connection, one statement's
  // answer, the claim session) may last, in ms; 0: no limit. Calls made by a run also end at the
  // run's stop. Default kDefaultWaitTimeoutMs. std::invalid_argument for a negative value.
  static constexpr long long kDefaultWaitTimeoutMs = 30000;
  long long wait_timeout_ms() const;
  void set_wait_timeout_ms(long long timeout_ms);
  // Number of distinct channel-value blobs held (distinct per thread).
  std::size_t blob_count();
  // At most how many bytes the store keeps, across its threads, of what each one's next load and save
  // need (its newest checkpoint; NewestCheckpoints::kDefaultLimitBytes unless set; 0 keeps nothing).
  std::size_t thread_cache_bytes() { return newest_.limit_bytes(); }
  void set_thread_cache_bytes(std::size_t limit) { newest_.set_limit_bytes(limit); }

  // What a save answers: the row's seq, whether it was inserted (not replaced), and its version.
  struct SavedRow {
    std::int64_t seq = 0;
    bool inserted = false;
    std::string version;
  };

 private:
  template <class Operation>
  auto offload(Operation operation) -> asio::awaitable<decltype(operation())>;
  // Runs a fenced statement (`write` answers whether it wrote), repairing the thread's head row
  // once when it wrote nothing.
  template <class Write>
  auto fenced_write(const std::string& key, Write write);
  // Runs `write`, a write of thread `thread_id`; one whose outcome is unknown unsettles the thread,
  // and any failure drops what newest_ keeps of it.
  template <class Write>
  auto writing(const std::string& thread_id, Write write);
  // Waits, when a write of `thread_id` left its outcome unknown, until the server has settled it.
  void settle(const std::string& thread_id);
  void settle_all();
  // The same for an asynchronous operation, under `wait`, holding no worker between its tries.
  asio::awaitable<void> settle_async(const std::string& thread_id, StoreWait wait);
  // The mark of the thread's latest write of unknown outcome, if it has one.
  std::optional<std::uint64_t> unsettled_mark(const std::string& thread_id);
  // One try of the thread's lock: true, and the thread settled up to `mark`, once it was free.
  bool try_settle(const std::string& thread_id, std::uint64_t mark);
  // Runs `operation` on a worker once the thread's outcome is settled (offload_settled: under the
  // calling thread's bound when called).
  template <class Operation>
  auto offload_settled(const std::string& thread_id, Operation operation) -> asio::awaitable<decltype(operation())>;
  template <class Operation>
  auto settled_then(const std::string& thread_id, StoreWait wait, Operation operation)
      -> asio::awaitable<decltype(operation())>;
  template <class Write>
  std::optional<SavedRow> save_row(const Checkpoint& checkpoint, Write write);
  // Keeps the checkpoint saved with `lists` as its thread's newest (when inserted; else drops the
  // thread's entry, which may be of the checkpoint it replaced).
  void keep_saved(const Checkpoint& checkpoint, std::shared_ptr<const StoredLists> lists, const SavedRow& saved);
  ThreadPool& workers();

  std::unique_ptr<postgres::Pool> pool_;
  NewestCheckpoints newest_;
  // Threads with a write of unknown outcome, each with the mark of its latest such write. Guarded
  // inside the fork gate: a forked child finds them whole and keeps them.
  struct Unsettled {
    ForkSafeMutex mutex;
    std::unordered_map<std::string, std::uint64_t> threads;
    std::uint64_t marks = 0;
  };
  std::unique_ptr<Unsettled> unsettled_ = std::make_unique<Unsettled>();
  std::atomic<std::size_t> unsettled_count_{0};
  std::shared_ptr<postgres::ClaimSession> claims_;
  std::once_flag workers_started_;
  std::unique_ptr<ThreadPool> workers_;
};

}  // namespace quillmar::graph
