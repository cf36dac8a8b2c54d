#pragma once
// Durable multi-process checkpoint store on PostgreSQL.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "quillmar_core/graph/channel_segments.hpp"
#include "quillmar_core/graph/checkpoint_store.hpp"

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

 private:
  template <class Operation>
  auto offload(Operation operation) -> asio::awaitable<decltype(operation())>;
  // Runs a fenced statement (`write` answers whether it wrote), repairing the thread's head row
  // once when it wrote nothing.
  template <class Write>
  bool fenced_write(const std::string& key, Write write);
  ThreadPool& workers();

  std::unique_ptr<postgres::Pool> pool_;
  SegmentCache segments_;  // of the list values this store last saved or read, by thread
  std::shared_ptr<postgres::ClaimSession> claims_;
  std::once_flag workers_started_;
  std::unique_ptr<ThreadPool> workers_;
};

}  // namespace quillmar::graph
