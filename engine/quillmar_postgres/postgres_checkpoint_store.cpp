#include "quillmar_postgres/postgres_checkpoint_store.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "quillmar_core/canonical.hpp"
#include "quillmar_core/graph/checkpoint_rows.hpp"
#include "quillmar_core/thread_pool.hpp"
#include "quillmar_postgres/pg_pool.hpp"

namespace quillmar::postgres {

// The thread claims of one store object: session-level advisory locks on a connection of their
// own. Its mutex is held for one statement at a time and never while other code runs. A forked
// child holds no claim and never speaks on the parent's session: it opens a session of its own.
class ClaimSession {
 public:
  explicit ClaimSession(const Pool& pool) : pool_(pool) {
    after_fork_.emplace([this] {
      (void)mutex_.release();  // a parent's thread may have left it locked
      mutex_ = std::make_unique<std::mutex>();
      if (conn_) conn_->abandon();
      (void)conn_.release();
      held_.clear();
    });
  }
  ~ClaimSession() { after_fork_.reset(); }

  void claim(std::int64_t key, const std::string& thread_id) {
    const std::string key_text = std::to_string(key);
    std::lock_guard lock(*mutex_);
    bool locked = false;
    try {
      locked = try_lock(session(), key_text);
    } catch (const PgConnectionLost&) {
      conn_.reset();
      locked = try_lock(session(), key_text);
    }
    if (!locked) throw graph::ThreadBusyError(thread_id);
    ++held_[key];
  }

  void release(std::int64_t key) noexcept {
    std::lock_guard lock(*mutex_);
    auto found = held_.find(key);
    if (found == held_.end()) return;
    if (--found->second == 0) held_.erase(found);
    // Each claim stacked one lock on the session; a lost session holds none.
    try {
      if (conn_ && !conn_->broken()) conn_->exec(kUnlock, {std::to_string(key)});
    } catch (...) {
    }
  }

 private:
  static inline const PreparedStatement kTryLock{"quillmar_claim_thread", "SELECT pg_try_advisory_lock($1::bigint)"};
  static inline const PreparedStatement kUnlock{"quillmar_release_thread", "SELECT pg_advisory_unlock($1::bigint)"};

  static bool try_lock(Connection& conn, const std::string& key_text) {
    return conn.exec(kTryLock, {key_text}).text(0, 0) == "t";
  }

  // The claim connection, opened again when it was lost. The server freed the claims of a lost
  // session; those still held here are taken again where no one else took them meanwhile.
  Connection& session() {
    if (conn_ && !conn_->broken()) return *conn_;
    conn_.reset();
    auto conn = pool_.connect();
    // The server notices a vanished client (host or network gone) within about a minute.
    conn->exec_script("SET tcp_keepalives_idle = 30; SET tcp_keepalives_interval = 10; SET tcp_keepalives_count = 3");
    try {
      conn->exec_script("SET tcp_user_timeout = 60000");
    } catch (const PgConnectionLost&) {
      throw;
    } catch (const PgError&) {
      // Servers before PostgreSQL 12 have no tcp_user_timeout.
    }
    for (const auto& [key, count] : held_) {
      const std::string key_text = std::to_string(key);
      for (int i = 0; i < count; ++i) try_lock(*conn, key_text);
    }
    conn_ = std::move(conn);
    return *conn_;
  }

  std::unique_ptr<std::mutex> mutex_ = std::make_unique<std::mutex>();
  const Pool& pool_;
  std::unique_ptr<Connection> conn_;
  std::unordered_map<std::int64_t, int> held_;
  std::optional<AfterForkInChild> after_fork_;
};

}  // namespace quillmar::postgres

namespace quillmar::graph {
namespace {

using postgres::Connection;
using postgres::Param;
using postgres::PgError;
using postgres::Result;

constexpr std::int64_t kSchemaVersion = 1;
// Serialises schema changes of concurrent constructors ("quillmar" in ASCII).
constexpr const char* kMigrationLock = "8175991156030087538";

// Schema versions in order; each entry brings the database from the version before it.
constexpr const char* kMigrations[] = {
    R"(
CREATE TABLE quillmar_checkpoints (
  seq BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  thread_id TEXT NOT NULL,
  checkpoint_id TEXT NOT NULL,
  parent_id TEXT NOT NULL,
  step BIGINT NOT NULL,
  body TEXT NOT NULL,
  channels TEXT NOT NULL,
  UNIQUE (thread_id, checkpoint_id)
);
CREATE INDEX quillmar_checkpoints_thread_seq ON quillmar_checkpoints (thread_id, seq);
CREATE INDEX quillmar_checkpoints_id ON quillmar_checkpoints (checkpoint_id);
CREATE TABLE quillmar_checkpoint_blobs (
  thread_id TEXT NOT NULL,
  digest TEXT NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY (thread_id, digest)
);
CREATE TABLE quillmar_checkpoint_writes (
  idx BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  thread_id TEXT NOT NULL,
  parent_checkpoint_id TEXT NOT NULL,
  task_id TEXT NOT NULL,
  body TEXT NOT NULL,
  UNIQUE (thread_id, parent_checkpoint_id, task_id)
);
)",
};
static_assert(std::size(kMigrations) == kSchemaVersion);

void migrate(Connection& conn) {
  conn.transaction([](Connection& tx) {
    tx.exec("SELECT pg_advisory_xact_lock($1::bigint)", {kMigrationLock});
    tx.exec_script(
        "CREATE TABLE IF NOT EXISTS quillmar_migrations ("
        "version INTEGER PRIMARY KEY, applied_at BIGINT NOT NULL)");
    Result current_result = tx.exec("SELECT COALESCE(MAX(version), 0) FROM quillmar_migrations");
    const std::int64_t current = current_result.int64(0, 0);
    if (current > kSchemaVersion) {
      throw PgError("PostgreSQL checkpoint schema version " + std::to_string(current) +
                    " is newer than this build supports (" + std::to_string(kSchemaVersion) + ")");
    }
    for (std::int64_t version = current + 1; version <= kSchemaVersion; ++version) {
      tx.exec_script(kMigrations[version - 1]);
      const std::string version_text = std::to_string(version);
      const std::string applied_at = std::to_string(now_ms());
      tx.exec("INSERT INTO quillmar_migrations (version, applied_at) VALUES ($1::integer, $2::bigint)",
              {version_text, applied_at});
    }
  });
}

// Checkpoint rows with the blobs they refer to, as a JSON object text (digest -> value text).
std::string select_checkpoints_sql(const char* key_column) {
  std::string sql = R"(
SELECT c.thread_id, c.checkpoint_id, c.parent_id, c.step, c.body, c.channels,
  (SELECT COALESCE(json_object_agg(b.digest, b.value), '{}'::json)::text
     FROM quillmar_checkpoint_blobs b
    WHERE b.thread_id = c.thread_id
      AND b.digest IN (SELECT r->>1 FROM json_array_elements(
            CASE WHEN left(c.channels, 1) = '[' THEN c.channels::json ELSE '[]'::json END) AS r))
FROM (SELECT * FROM quillmar_checkpoints WHERE %s = $1 ORDER BY seq DESC LIMIT $2::bigint) AS c
ORDER BY c.seq DESC
)";
  sql.replace(sql.find("%s"), 2, key_column);
  return sql;
}

const postgres::PreparedStatement kSelectByThread{"quillmar_select_by_thread", select_checkpoints_sql("thread_id")};
const postgres::PreparedStatement kSelectById{"quillmar_select_by_id", select_checkpoints_sql("checkpoint_id")};

// Checkpoint ids are unique in the store: saving one under another thread moves it. Blobs the
// thread already holds are kept; a saved id is replaced in place.
const postgres::PreparedStatement kSave{"quillmar_save", R"(
WITH moved AS (
  DELETE FROM quillmar_checkpoints WHERE checkpoint_id = $2 AND thread_id <> $1
), blobs AS (
  INSERT INTO quillmar_checkpoint_blobs (thread_id, digest, value)
  SELECT $1, b->>0, b->>1 FROM json_array_elements($7::json) AS b
  ON CONFLICT (thread_id, digest) DO NOTHING
)
INSERT INTO quillmar_checkpoints (thread_id, checkpoint_id, parent_id, step, body, channels)
VALUES ($1, $2, $3, $4::bigint, $5, $6)
ON CONFLICT (thread_id, checkpoint_id) DO UPDATE SET parent_id = EXCLUDED.parent_id,
  step = EXCLUDED.step, body = EXCLUDED.body, channels = EXCLUDED.channels
)"};

const postgres::PreparedStatement kDeleteThread{"quillmar_delete_thread", R"(
WITH checkpoints AS (
  DELETE FROM quillmar_checkpoints WHERE thread_id = $1
), blobs AS (
  DELETE FROM quillmar_checkpoint_blobs WHERE thread_id = $1
)
DELETE FROM quillmar_checkpoint_writes WHERE thread_id = $1
)"};

const postgres::PreparedStatement kPutWrites{"quillmar_put_writes", R"(
INSERT INTO quillmar_checkpoint_writes (thread_id, parent_checkpoint_id, task_id, body)
VALUES ($1, $2, $3, $4)
ON CONFLICT (thread_id, parent_checkpoint_id, task_id) DO UPDATE SET body = EXCLUDED.body
)"};

const postgres::PreparedStatement kGetWrites{
    "quillmar_get_writes",
    "SELECT task_id, body FROM quillmar_checkpoint_writes "
    "WHERE thread_id = $1 AND parent_checkpoint_id = $2 ORDER BY idx"};

const postgres::PreparedStatement kClearWrites{
    "quillmar_clear_writes",
    "DELETE FROM quillmar_checkpoint_writes WHERE thread_id = $1 AND parent_checkpoint_id = $2"};

class AdvisoryLease : public ThreadLease {
 public:
  AdvisoryLease(std::shared_ptr<postgres::ClaimSession> session, std::int64_t key)
      : session_(std::move(session)), key_(key) {}
  ~AdvisoryLease() override { session_->release(key_); }

 private:
  std::shared_ptr<postgres::ClaimSession> session_;
  std::int64_t key_;
};

std::vector<Checkpoint> read_checkpoints(const Result& result) {
  std::vector<Checkpoint> checkpoints;
  checkpoints.reserve(static_cast<std::size_t>(result.rows()));
  for (int row = 0; row < result.rows(); ++row) {
    std::unordered_map<std::string, std::string> blobs;
    json found = parse_json(result.text(row, 6), false);
    if (found.is_object()) {
      for (auto& [digest, value] : found.items()) {
        if (value.is_string()) blobs.emplace(digest, value.get<std::string>());
      }
    }
    checkpoints.push_back(decode_checkpoint(result.text(row, 0), result.text(row, 1), result.text(row, 2),
                                            result.int64(row, 3), result.text(row, 4), result.text(row, 5), blobs));
  }
  return checkpoints;
}

}  // namespace

PostgresCheckpointStore::PostgresCheckpointStore(const std::string& conn_str, std::size_t pool_size)
    : pool_(std::make_unique<postgres::Pool>(conn_str, pool_size)) {
  pool_->run([](Connection& conn) { migrate(conn); });
  claims_ = std::make_shared<postgres::ClaimSession>(*pool_);
}

PostgresCheckpointStore::~PostgresCheckpointStore() {
  if (workers_) workers_->join();
}

std::size_t PostgresCheckpointStore::pool_size() const { return pool_->size(); }

std::size_t PostgresCheckpointStore::reconnect_count() const { return pool_->reconnect_count(); }

void PostgresCheckpointStore::save(const Checkpoint& checkpoint) {
  CheckpointRow row = encode_checkpoint(checkpoint);
  json blobs = json::array();
  for (auto& blob : row.blobs) blobs.push_back(json::array({std::move(blob.digest), std::move(blob.value)}));
  const std::string blobs_text = blobs.dump();
  const std::string step = std::to_string(checkpoint.step);
  pool_->run([&](Connection& conn) {
    conn.exec(kSave, {checkpoint.thread_id, checkpoint.id, checkpoint.parent_id, step, row.body, row.channels,
                      blobs_text});
  });
}

std::optional<Checkpoint> PostgresCheckpointStore::load_latest(const std::string& thread_id) {
  auto found = pool_->run([&](Connection& conn) { return read_checkpoints(conn.exec(kSelectByThread, {thread_id, "1"})); });
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

std::optional<Checkpoint> PostgresCheckpointStore::load_by_id(const std::string& checkpoint_id) {
  auto found = pool_->run([&](Connection& conn) { return read_checkpoints(conn.exec(kSelectById, {checkpoint_id, "1"})); });
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

std::vector<Checkpoint> PostgresCheckpointStore::list(const std::string& thread_id, int limit) {
  const std::string limit_text = std::to_string(limit);
  const Param limit_param = limit > 0 ? Param(limit_text) : std::nullopt;
  return pool_->run([&](Connection& conn) { return read_checkpoints(conn.exec(kSelectByThread, {thread_id, limit_param})); });
}

void PostgresCheckpointStore::delete_thread(const std::string& thread_id) {
  pool_->run([&](Connection& conn) { conn.exec(kDeleteThread, {thread_id}); });
}

std::unique_ptr<ThreadLease> PostgresCheckpointStore::claim_thread(const std::string& thread_id) {
  const auto key = static_cast<std::int64_t>(thread_claim_key(thread_id));
  claims_->claim(key, thread_id);
  return std::make_unique<AdvisoryLease>(claims_, key);
}

void PostgresCheckpointStore::put_writes(const std::string& thread_id, const std::string& parent_checkpoint_id,
                                         const PendingWrite& write) {
  const std::string body = encode_pending_write(write);
  pool_->run([&](Connection& conn) { conn.exec(kPutWrites, {thread_id, parent_checkpoint_id, write.task_id, body}); });
}

std::vector<PendingWrite> PostgresCheckpointStore::get_writes(const std::string& thread_id,
                                                              const std::string& parent_checkpoint_id) {
  return pool_->run([&](Connection& conn) {
    Result result = conn.exec(kGetWrites, {thread_id, parent_checkpoint_id});
    std::vector<PendingWrite> writes;
    writes.reserve(static_cast<std::size_t>(result.rows()));
    for (int row = 0; row < result.rows(); ++row) {
      writes.push_back(decode_pending_write(result.text(row, 0), result.text(row, 1)));
    }
    return writes;
  });
}

void PostgresCheckpointStore::clear_writes(const std::string& thread_id, const std::string& parent_checkpoint_id) {
  pool_->run([&](Connection& conn) { conn.exec(kClearWrites, {thread_id, parent_checkpoint_id}); });
}

std::size_t PostgresCheckpointStore::blob_count() {
  return pool_->run([](Connection& conn) {
    return static_cast<std::size_t>(conn.exec("SELECT COUNT(*) FROM quillmar_checkpoint_blobs").int64(0, 0));
  });
}

ThreadPool& PostgresCheckpointStore::workers() {
  std::call_once(workers_started_, [this] { workers_ = std::make_unique<ThreadPool>(pool_->size()); });
  return *workers_;
}

template <class Operation>
auto PostgresCheckpointStore::offload(Operation operation) -> asio::awaitable<decltype(operation())> {
  using Value = decltype(operation());
  auto on_worker = [](Operation op) -> asio::awaitable<Value> { co_return op(); };
  co_return co_await asio::co_spawn(workers().get_executor(), on_worker(std::move(operation)), asio::use_awaitable);
}

asio::awaitable<void> PostgresCheckpointStore::save_async(const Checkpoint& checkpoint) {
  co_await offload([&] { save(checkpoint); });
}

asio::awaitable<std::optional<Checkpoint>> PostgresCheckpointStore::load_latest_async(const std::string& thread_id) {
  co_return co_await offload([&] { return load_latest(thread_id); });
}

asio::awaitable<std::optional<Checkpoint>> PostgresCheckpointStore::load_by_id_async(
    const std::string& checkpoint_id) {
  co_return co_await offload([&] { return load_by_id(checkpoint_id); });
}

asio::awaitable<std::vector<Checkpoint>> PostgresCheckpointStore::list_async(const std::string& thread_id,
                                                                             int limit) {
  co_return co_await offload([&] { return list(thread_id, limit); });
}

asio::awaitable<void> PostgresCheckpointStore::delete_thread_async(const std::string& thread_id) {
  co_await offload([&] { delete_thread(thread_id); });
}

asio::awaitable<std::unique_ptr<ThreadLease>> PostgresCheckpointStore::claim_thread_async(
    const std::string& thread_id) {
  co_return co_await offload([&] { return claim_thread(thread_id); });
}

asio::awaitable<void> PostgresCheckpointStore::put_writes_async(const std::string& thread_id,
                                                                const std::string& parent_checkpoint_id,
                                                                const PendingWrite& write) {
  co_await offload([&] { put_writes(thread_id, parent_checkpoint_id, write); });
}

asio::awaitable<std::vector<PendingWrite>> PostgresCheckpointStore::get_writes_async(
    const std::string& thread_id, const std::string& parent_checkpoint_id) {
  co_return co_await offload([&] { return get_writes(thread_id, parent_checkpoint_id); });
}

asio::awaitable<void> PostgresCheckpointStore::clear_writes_async(const std::string& thread_id,
                                                                  const std::string& parent_checkpoint_id) {
  co_await offload([&] { clear_writes(thread_id, parent_checkpoint_id); });
}

}  // namespace quillmar::graph
