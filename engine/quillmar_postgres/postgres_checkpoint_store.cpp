#include "quillmar_postgres/postgres_checkpoint_store.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "quillmar_core/canonical.hpp"
#include "quillmar_core/errors.hpp"
#include "quillmar_core/graph/checkpoint_rows.hpp"
#include "quillmar_core/graph/store_wait.hpp"
#include "quillmar_core/offload.hpp"
#include "quillmar_core/thread_pool.hpp"
#include "quillmar_postgres/pg_pool.hpp"
#include "claim_session.hpp"

namespace quillmar::graph {
namespace {

using postgres::Connection;
using postgres::Param;
using postgres::PgError;
using postgres::Result;

constexpr std::int64_t kSchemaVersion = 3;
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
    // Thread ids of any length: the indexes key a thread by the SHA-256 of its id (`thread_key`),
    // since a btree entry holds at most about 2.7 kB. The thread heads serialise fenced writes.
    R"(
ALTER TABLE quillmar_checkpoints ADD COLUMN thread_key BYTEA;
UPDATE quillmar_checkpoints SET thread_key = sha256(convert_to(thread_id, 'UTF8'));
ALTER TABLE quillmar_checkpoints ALTER COLUMN thread_key SET NOT NULL;
ALTER TABLE quillmar_checkpoints DROP CONSTRAINT quillmar_checkpoints_thread_id_checkpoint_id_key;
ALTER TABLE quillmar_checkpoints ADD CONSTRAINT quillmar_checkpoints_thread_checkpoint UNIQUE (thread_key, checkpoint_id);
DROP INDEX quillmar_checkpoints_thread_seq;
CREATE INDEX quillmar_checkpoints_thread_seq ON quillmar_checkpoints (thread_key, seq);

ALTER TABLE quillmar_checkpoint_blobs ADD COLUMN thread_key BYTEA;
UPDATE quillmar_checkpoint_blobs SET thread_key = sha256(convert_to(thread_id, 'UTF8'));
ALTER TABLE quillmar_checkpoint_blobs ALTER COLUMN thread_key SET NOT NULL;
ALTER TABLE quillmar_checkpoint_blobs DROP CONSTRAINT quillmar_checkpoint_blobs_pkey;
ALTER TABLE quillmar_checkpoint_blobs ADD PRIMARY KEY (thread_key, digest);

ALTER TABLE quillmar_checkpoint_writes ADD COLUMN thread_key BYTEA;
UPDATE quillmar_checkpoint_writes SET thread_key = sha256(convert_to(thread_id, 'UTF8'));
ALTER TABLE quillmar_checkpoint_writes ALTER COLUMN thread_key SET NOT NULL;
ALTER TABLE quillmar_checkpoint_writes DROP CONSTRAINT quillmar_checkpoint_writes_thread_id_parent_checkpoint_id_t_key;
ALTER TABLE quillmar_checkpoint_writes ADD CONSTRAINT quillmar_checkpoint_writes_task
  UNIQUE (thread_key, parent_checkpoint_id, task_id);

CREATE TABLE quillmar_thread_heads (
  thread_key BYTEA PRIMARY KEY,
  checkpoint_id TEXT NOT NULL
);
INSERT INTO quillmar_thread_heads (thread_key, checkpoint_id)
SELECT DISTINCT ON (thread_key) thread_key, checkpoint_id FROM quillmar_checkpoints ORDER BY thread_key, seq DESC;
)",
    // List values stored as segments change no table: the version marks rows that name a list's
    // segments, which builds knowing version 2 only would read as damaged.
    "-- segmented lists",
};
static_assert(std::size(kMigrations) == kSchemaVersion);

// PostgreSQL's code for a lock wait that ran out of lock_timeout.
constexpr const char* kLockTimeout = "55P03";

// The time-outs that could end a wait for a lock before lock_timeout does, as the role or the
// database may set them (transaction_timeout exists from PostgreSQL 17 on).
constexpr const char* kWaitTimeouts = "('statement_timeout', 'transaction_timeout')";

// How much longer than the server's lock time-out the store waits for the lock's answer, so that a
// server that answers ends the wait with the lock message.
constexpr long long kLockAnswerMarginMs = 1000;

// Brings the schema up to kSchemaVersion under the migration lock, waiting for that lock at most
// `timeout_s` seconds (0: as long as one wait of the store, `wait_ms`). The wait runs under time-outs
// of its own, so it ends with the lock message whatever the role or database set; the schema changes
// run under theirs.
void migrate(Connection& conn, int timeout_s, long long wait_ms) {
  const long long lock_ms = timeout_s > 0 ? static_cast<long long>(timeout_s) * 1000 : wait_ms;
  conn.transaction([&](Connection& tx) {
    tx.exec_script("SET LOCAL lock_timeout = " + std::to_string(lock_ms) +
                   "; SELECT set_config(name, '0', true) FROM pg_settings WHERE name IN " + kWaitTimeouts);
    try {
      tx.set_wait_limit(lock_ms + kLockAnswerMarginMs);
      tx.exec("SELECT pg_advisory_xact_lock($1::bigint)", {kMigrationLock});
      tx.set_wait_limit(wait_ms);
    } catch (const PgError& error) {
      if (error.sqlstate() != kLockTimeout) throw;
      throw PgError("PostgreSQL checkpoint schema: another session has held the migration lock (advisory lock " +
                    std::string(kMigrationLock) + ") for more than " + std::to_string(lock_ms / 1000) + " s" +
                    (timeout_s > 0 ? " (the connect timeout)" : "") + "; nothing was changed");
    }
    tx.exec_script(std::string("SELECT set_config(name, reset_val, true) FROM pg_settings WHERE name IN ") +
                   kWaitTimeouts);
    tx.exec_script(
        "CREATE TABLE IF NOT EXISTS quillmar_migrations ("
        "version INTEGER PRIMARY KEY, applied_at BIGINT NOT NULL)");
    Result current_result =
        tx.exec("SELECT COALESCE(MAX(version), 0), COALESCE(MIN(version), 1) FROM quillmar_migrations");
    const std::int64_t current = current_result.int64(0, 0);
    if (current < 0 || current_result.int64(0, 1) < 1) {
      throw PgError("PostgreSQL checkpoint schema: table quillmar_migrations holds a version below 1, which no "
                    "build writes; the database is damaged");
    }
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

// A thread's key: the SHA-256 of its id's UTF-8 text, as a bytea parameter. Statement texts name
// it THREAD_KEY($1) and take it as parameter `key_param`. The key alone selects a thread's rows
// (two ids never share a SHA-256), so the planner sees one plain condition, as it once saw the id.
std::string thread_key(const std::string& thread_id) {
  // As the id itself would be: PostgreSQL text holds no NUL byte.
  if (thread_id.find('\0') != std::string::npos) throw PgError("PostgreSQL text cannot contain a NUL byte");
  const std::string digest = sha256_digest(thread_id);  // "sha256:" and 64 hex digits
  return "\\x" + digest.substr(digest.find(':') + 1);
}

postgres::PreparedStatement statement(std::string name, std::string sql, int key_param = 0) {
  const std::string placeholder = "THREAD_KEY($1)";
  const std::string key = "$" + std::to_string(key_param) + "::bytea";
  for (std::size_t at = sql.find(placeholder); at != std::string::npos; at = sql.find(placeholder, at + key.size()))
    sql.replace(at, placeholder.size(), key);
  return {std::move(name), std::move(sql)};
}

// Checkpoint rows with the blobs they refer to, as one text of "<digest> <length in bytes> <value>"
// after another (read without a second parse of each value), and whether their thread key is the
// key of their thread id. Each digest is one lookup in the blobs' primary key, so reading n
// checkpoints costs n times their channels, however many blobs the thread holds. The digests are
// found in the channel list's text, which the server does not parse: a damaged list is reported by
// the reader. (string_to_array keeps the planner's estimate small, so a long history is not compiled
// by the server's JIT first.) Rows selected by a thread's key have the key of the thread id the
// reader checks them against; rows selected by id are checked here.
std::string select_checkpoints_sql(const char* selection, const char* key_check) {
  std::string sql = R"sql(
SELECT c.thread_id, c.checkpoint_id, c.parent_id, c.step, c.body, c.channels,
  (SELECT COALESCE(string_agg(d.digest || ' ' || octet_length(v.value) || ' ' || v.value, ''), '')
     FROM (SELECT DISTINCT 'sha256:' || left(part, 64) AS digest
             FROM unnest(string_to_array(c.channels, '"sha256:')) WITH ORDINALITY AS s(part, n) WHERE n > 1) AS d
     CROSS JOIN LATERAL (SELECT b.value FROM quillmar_checkpoint_blobs b
                          WHERE b.thread_key = c.thread_key AND b.digest = d.digest) AS v),
  KEY_CHECK
FROM (SELECT * FROM quillmar_checkpoints WHERE SELECTION ORDER BY seq DESC LIMIT $2::bigint) AS c
ORDER BY c.seq DESC
)sql";
  sql.replace(sql.find("KEY_CHECK"), 9, key_check);
  sql.replace(sql.find("SELECTION"), 9, selection);
  return sql;
}

const postgres::PreparedStatement kSelectByThread =
    statement("quillmar_select_by_thread", select_checkpoints_sql("thread_key = THREAD_KEY($1)", "true"), 1);
const postgres::PreparedStatement kSelectById =
    statement("quillmar_select_by_id", select_checkpoints_sql("checkpoint_id = $1",
                                                               "c.thread_key = sha256(convert_to(c.thread_id, 'UTF8'))"));

// A thread's history is read a page of rows at a time, newest first ($2: the seq the page starts
// below, $3: its size), each page's values by the digests its rows name that earlier pages did not
// ($2: a JSON array), all under one snapshot: its size in memory is the thread's distinct values,
// however many checkpoints share them.
constexpr int kHistoryPage = 200;
const postgres::PreparedStatement kHistoryRows = statement("quillmar_history_rows", R"(
SELECT thread_id, checkpoint_id, parent_id, step, body, channels, seq FROM quillmar_checkpoints
 WHERE thread_key = THREAD_KEY($1) AND seq < $2::bigint ORDER BY seq DESC LIMIT $3::bigint
)", 1);
const postgres::PreparedStatement kHistoryBlobs = statement("quillmar_history_blobs", R"(
SELECT digest, value FROM quillmar_checkpoint_blobs
 WHERE thread_key = THREAD_KEY($1) AND digest IN (SELECT json_array_elements_text($2::json))
)", 1);

// Every statement that writes a thread's rows, and its delete, first takes this transaction lock of
// the thread (`lock`, a CTE yielding one row once it is held). A delete takes it in a statement of its
// own before it deletes, so it sees every write that held the lock before it, and a write that waits
// for it sees the delete's rows gone. The lock is of the two-key kind, which never meets the
// single-key claims and migration lock; its second key is the thread key's first four bytes.
constexpr const char* kThreadLockClass = "1903520108";  // "quil" in ASCII
std::string thread_lock_sql() {
  return std::string("SELECT pg_advisory_xact_lock(") + kThreadLockClass +
         ", ('x' || encode(substring(THREAD_KEY($1) from 1 for 4), 'hex'))::bit(32)::integer)";
}
std::string thread_lock_cte() { return "lock AS (" + thread_lock_sql() + ")"; }

// Whether the thread holds every segment digest of the JSON array parameter `$N` (those a row takes
// over from an earlier checkpoint), as the CTE `held`, read once the thread's lock is held. The
// statement's snapshot is older than that lock: the rows are locked (FOR KEY SHARE) instead, which
// reads them as they are now, so a segment a delete removed meanwhile is found missing.
std::string held_cte(int param) {
  const std::string p = "$" + std::to_string(param);
  return thread_lock_cte() + ",\nheld AS (\n  SELECT (SELECT count(*) FROM (SELECT 1 FROM quillmar_checkpoint_blobs b\n"
         "      WHERE EXISTS (SELECT 1 FROM lock) AND b.thread_key = THREAD_KEY($1)\n"
         "        AND b.digest IN (SELECT json_array_elements_text(" + p + "::json)) FOR KEY SHARE OF b) AS locked)\n"
         "    = (SELECT count(DISTINCT r.digest) FROM json_array_elements_text(" + p + "::json) AS r(digest)) AS ok\n)";
}

// Saving a checkpoint ($1 thread, $2 id, $3 parent, $4 step, $5 body, $6 channels, $7 blobs), as
// the common tail of both saves, after `written` (a CTE that yields one row when the save may
// write: never while a segment the row takes over is missing). Checkpoint ids are unique in the store: saving one under another thread moves it, and
// that thread's head falls back to its newest remaining checkpoint ("" for none; one thread at
// most holds the id). Blobs the thread already holds are kept; a saved id is replaced in place.
constexpr const char* kSaveTail = R"(
moved AS (
  DELETE FROM quillmar_checkpoints WHERE checkpoint_id = $2 AND thread_key <> THREAD_KEY($1)
     AND EXISTS (SELECT 1 FROM written)
  RETURNING thread_key
), moved_heads AS (
  UPDATE quillmar_thread_heads h SET checkpoint_id = COALESCE((
      SELECT c.checkpoint_id FROM quillmar_checkpoints c
       WHERE c.thread_key = h.thread_key AND c.checkpoint_id <> $2 ORDER BY c.seq DESC LIMIT 1), '')
   WHERE h.thread_key = (SELECT thread_key FROM moved LIMIT 1) AND h.checkpoint_id = $2
), blobs AS (
  INSERT INTO quillmar_checkpoint_blobs (thread_key, thread_id, digest, value)
  SELECT THREAD_KEY($1), $1, b->>0, b->>1 FROM json_array_elements($7::json) AS b WHERE EXISTS (SELECT 1 FROM written)
  ON CONFLICT (thread_key, digest) DO NOTHING
), saved AS (
  INSERT INTO quillmar_checkpoints (thread_key, thread_id, checkpoint_id, parent_id, step, body, channels)
  SELECT THREAD_KEY($1), $1, $2, $3, $4::bigint, $5, $6 FROM written
  ON CONFLICT (thread_key, checkpoint_id) DO UPDATE SET parent_id = EXCLUDED.parent_id,
    step = EXCLUDED.step, body = EXCLUDED.body, channels = EXCLUDED.channels
  RETURNING xmax = 0 AS inserted
)
)";

// An unfenced save ($9: the segment digests taken over): a new row becomes its thread's head.
// Yields one row when it wrote.
const postgres::PreparedStatement kSave = statement("quillmar_save", "WITH " + held_cte(9) + R"(,
written AS (SELECT 1 FROM held WHERE ok), )" + kSaveTail + R"(, head AS (
INSERT INTO quillmar_thread_heads (thread_key, checkpoint_id)
SELECT THREAD_KEY($1), $2 FROM saved WHERE inserted
ON CONFLICT (thread_key) DO UPDATE SET checkpoint_id = EXCLUDED.checkpoint_id
)
SELECT 1 FROM written
)", 8);

// A fenced save ($8: the head the writer expects, "" for none): it moves the thread's head row from
// $8 to the saved checkpoint, and writes only when it did. Two writers expecting one head both
// update that row; PostgreSQL makes the second wait for the first and then re-reads the row, which
// no longer matches. Run again after a lost connection, it finds its own checkpoint the head and
// writes the same rows again. $10: the segment digests taken over. Yields one row when it wrote.
const postgres::PreparedStatement kSaveFenced = statement("quillmar_save_fenced", "WITH " + held_cte(10) + R"(,
next_head AS (
  UPDATE quillmar_thread_heads SET checkpoint_id = $2
   WHERE $8 <> '' AND thread_key = THREAD_KEY($1) AND checkpoint_id IN ($8, $2) AND (SELECT ok FROM held)
  RETURNING 1
), first_head AS (
  INSERT INTO quillmar_thread_heads (thread_key, checkpoint_id)
  SELECT THREAD_KEY($1), $2 WHERE $8 = '' AND (SELECT ok FROM held)
  ON CONFLICT (thread_key) DO UPDATE SET checkpoint_id = EXCLUDED.checkpoint_id
   WHERE quillmar_thread_heads.checkpoint_id IN ('', $2)
  RETURNING 1
), written AS (
  SELECT 1 FROM next_head UNION ALL SELECT 1 FROM first_head
), )" + kSaveTail + R"(
SELECT 1 FROM saved
)", 9);

// Brings a thread's head row back in step with its history ($1: the thread key) when it names
// another checkpoint than the thread's newest ("" for none), as after rows were deleted or edited by
// hand; a missing row is added. A row is only moved from the value this statement read: a writer
// that moved it meanwhile moved it with its history, and stays. Yields one row when it repaired.
const postgres::PreparedStatement kRepairHead = statement("quillmar_repair_head", R"(
WITH newest AS (
  SELECT COALESCE((SELECT checkpoint_id FROM quillmar_checkpoints WHERE thread_key = THREAD_KEY($1)
                    ORDER BY seq DESC LIMIT 1), '') AS id
), seen AS (
  SELECT checkpoint_id FROM quillmar_thread_heads WHERE thread_key = THREAD_KEY($1)
), repaired AS (
  UPDATE quillmar_thread_heads h SET checkpoint_id = newest.id FROM newest, seen
   WHERE h.thread_key = THREAD_KEY($1) AND h.checkpoint_id = seen.checkpoint_id AND seen.checkpoint_id <> newest.id
  RETURNING 1
), added AS (
  INSERT INTO quillmar_thread_heads (thread_key, checkpoint_id)
  SELECT THREAD_KEY($1), id FROM newest WHERE id <> '' AND NOT EXISTS (SELECT 1 FROM seen)
  ON CONFLICT (thread_key) DO NOTHING
  RETURNING 1
)
SELECT 1 FROM repaired UNION ALL SELECT 1 FROM added
)", 1);

const postgres::PreparedStatement kLockThread = statement("quillmar_lock_thread", thread_lock_sql(), 1);

// Run after kLockThread, in its transaction.
const postgres::PreparedStatement kDeleteThread = statement("quillmar_delete_thread", R"(
WITH checkpoints AS (
  DELETE FROM quillmar_checkpoints WHERE thread_key = THREAD_KEY($1)
), blobs AS (
  DELETE FROM quillmar_checkpoint_blobs WHERE thread_key = THREAD_KEY($1)
), head AS (
  DELETE FROM quillmar_thread_heads WHERE thread_key = THREAD_KEY($1)
)
DELETE FROM quillmar_checkpoint_writes WHERE thread_key = THREAD_KEY($1)
)", 1);

constexpr const char* kPutWritesSql = R"(
WITH LOCK
INSERT INTO quillmar_checkpoint_writes (thread_key, thread_id, parent_checkpoint_id, task_id, body)
SELECT THREAD_KEY($1), $1, $2, $3, $4 FROM lock %s
ON CONFLICT (thread_key, parent_checkpoint_id, task_id) DO UPDATE SET body = EXCLUDED.body
RETURNING 1
)";

std::string put_writes_sql(const char* condition) {
  std::string sql = kPutWritesSql;
  sql.replace(sql.find("LOCK"), 4, thread_lock_cte());
  sql.replace(sql.find("%s"), 2, condition);
  return sql;
}

const postgres::PreparedStatement kPutWrites = statement("quillmar_put_writes", put_writes_sql(""), 5);

// A fenced filing ($5: the head the writer expects) shares the head row with the saves: it waits
// for a save that moves the head and then sees the head moved.
const postgres::PreparedStatement kPutWritesFenced = statement(
    "quillmar_put_writes_fenced",
    put_writes_sql("WHERE EXISTS (SELECT 1 FROM quillmar_thread_heads "
                   "WHERE thread_key = THREAD_KEY($1) AND checkpoint_id = $5 FOR SHARE)"),
    6);

const postgres::PreparedStatement kGetWrites = statement(
    "quillmar_get_writes",
    "SELECT task_id, body, thread_id FROM quillmar_checkpoint_writes "
    "WHERE thread_key = THREAD_KEY($1) AND parent_checkpoint_id = $2 ORDER BY idx", 1);

const postgres::PreparedStatement kClearWrites = statement(
    "quillmar_clear_writes",
    "DELETE FROM quillmar_checkpoint_writes "
    "WHERE thread_key = THREAD_KEY($1) AND parent_checkpoint_id = $2", 1);

class AdvisoryLease : public ThreadLease {
 public:
  AdvisoryLease(std::shared_ptr<postgres::ClaimSession> session, std::int64_t key)
      : session_(std::move(session)), key_(key) {}
  ~AdvisoryLease() override { session_->release(key_); }
  bool held() const override { return session_->holds(key_); }

 private:
  std::shared_ptr<postgres::ClaimSession> session_;
  std::int64_t key_;
};

// The row's blobs as the JSON array [[digest, value], ...] the saves take.
std::string blobs_param(const CheckpointRow& row) {
  json blobs = json::array();
  for (const auto& blob : row.blobs) blobs.push_back(json::array({blob.digest, blob.value}));
  return blobs.dump();
}

constexpr std::string_view kStoreName = "PostgreSQL checkpoint store";

// Adds the blobs of a row's blob text ("<digest> <length> <value>", one after another) to `blobs`.
// The server writes the text: one that breaks off ends the reading, and the reader reports the
// values it lacks.
void add_blobs(std::string_view text, ChannelBlobs& blobs) {
  while (!text.empty()) {
    const std::size_t digest_end = text.find(' ');
    if (digest_end == std::string_view::npos) return;
    const std::size_t length_end = text.find(' ', digest_end + 1);
    if (length_end == std::string_view::npos) return;
    std::size_t length = 0;
    for (std::size_t i = digest_end + 1; i < length_end; ++i) {
      if (text[i] < '0' || text[i] > '9' || length > text.size()) return;
      length = length * 10 + static_cast<std::size_t>(text[i] - '0');
    }
    if (length > text.size() - length_end - 1) return;
    std::string digest(text.substr(0, digest_end));
    if (!blobs.has(digest)) blobs.add(std::move(digest), std::string(text.substr(length_end + 1, length)));
    text.remove_prefix(length_end + 1 + length);
  }
}

// The checkpoint rows of `result` (the columns of select_checkpoints_sql), selected for `query`.
std::vector<Checkpoint> read_checkpoints(const Result& result, const CheckpointQuery& query) {
  std::vector<Checkpoint> checkpoints;
  checkpoints.reserve(static_cast<std::size_t>(result.rows()));
  ChannelBlobs blobs;  // one thread's, or the one row's of a read by id
  for (int row = 0; row < result.rows(); ++row) {
    std::string thread_id = result.text(row, 0);
    // Selected by a thread's key, a row of another thread id has a key that is not its id's.
    const bool keyed_as_asked = query.thread_id.empty() || thread_id == query.thread_id;
    if (result.text(row, 7) != "t" || !keyed_as_asked)
      throw_damaged(kStoreName, checkpoint_label(result.text(row, 1), thread_id),
                    "its thread_key is not the key of its thread_id");
    add_blobs(result.text(row, 6), blobs);
    checkpoints.push_back(read_checkpoint_row(
        kStoreName, query,
        StoredCheckpointRow{std::move(thread_id), result.text(row, 1), result.text(row, 2), result.int64(row, 3),
                            result.text(row, 4), result.text(row, 5)},
        blobs));
  }
  return checkpoints;
}

}  // namespace

PostgresCheckpointStore::PostgresCheckpointStore(const std::string& conn_str, std::size_t pool_size)
    : pool_(std::make_unique<postgres::Pool>(conn_str, pool_size, kDefaultWaitTimeoutMs)) {
  pool_->run([this](Connection& conn) { migrate(conn, pool_->connect_timeout(), pool_->wait_limit()); });
  claims_ = std::make_shared<postgres::ClaimSession>(*pool_);
}

long long PostgresCheckpointStore::wait_timeout_ms() const { return pool_->wait_limit(); }

void PostgresCheckpointStore::set_wait_timeout_ms(long long timeout_ms) {
  if (timeout_ms < 0) throw std::invalid_argument("wait_timeout_ms must be 0 (no limit) or more");
  pool_->set_wait_limit(timeout_ms);
}

PostgresCheckpointStore::~PostgresCheckpointStore() {
  if (workers_) workers_->join();
  claims_->stop();  // its watcher reconnects through the pool
}

std::string PostgresCheckpointStore::name() const { return std::string(kStoreName); }

std::size_t PostgresCheckpointStore::pool_size() const { return pool_->size(); }

std::size_t PostgresCheckpointStore::reconnect_count() const { return pool_->reconnect_count(); }

// A fenced write that wrote nothing may have met a head row out of step with the thread's history
// rather than another writer: the row is repaired from the history and the write runs once more.
template <class Write>
bool PostgresCheckpointStore::fenced_write(const std::string& key, Write write) {
  if (pool_->run(write)) return true;
  const bool repaired = pool_->run([&](Connection& conn) { return conn.exec(kRepairHead, {key}).rows() > 0; });
  return repaired && pool_->run(write);
}

void PostgresCheckpointStore::save(const Checkpoint& checkpoint) {
  const std::string key = thread_key(checkpoint.thread_id);
  const auto previous = lists_to_extend(checkpoint, segments_, *this);
  CheckpointRow row = encode_checkpoint(checkpoint, previous.get());
  const std::string step = std::to_string(checkpoint.step);
  const auto write = [&] {
    const std::string blobs_text = blobs_param(row);
    const std::string reused = json(row.reused).dump();
    return pool_->run([&](Connection& conn) {
      return conn.exec(kSave, {checkpoint.thread_id, checkpoint.id, checkpoint.parent_id, step, row.body,
                               row.channels, blobs_text, key, reused})
                 .rows() == 1;
    });
  };
  // Segments taken over are gone when the thread was deleted since: its lists are written whole.
  if (!write()) {
    row = encode_checkpoint(checkpoint);
    write();
  }
  segments_.put(checkpoint.thread_id, row.segments);
  checkpoint.stored_lists = std::move(row.segments);
}

void PostgresCheckpointStore::save_fenced(const Checkpoint& checkpoint, WriteFence& fence) {
  const std::string key = thread_key(checkpoint.thread_id);
  if (fence.lease && !fence.lease->held()) throw ThreadChangedError(checkpoint.thread_id);
  const auto previous = lists_to_extend(checkpoint, segments_, *this);
  CheckpointRow row = encode_checkpoint(checkpoint, previous.get());
  const std::string step = std::to_string(checkpoint.step);
  const auto write = [&] {
    const std::string blobs_text = blobs_param(row);
    const std::string reused = json(row.reused).dump();
    return fenced_write(key, [&](Connection& conn) {
      return conn.exec(kSaveFenced, {checkpoint.thread_id, checkpoint.id, checkpoint.parent_id, step, row.body,
                                     row.channels, blobs_text, fence.head, key, reused})
                 .rows() == 1;
    });
  };
  bool written = write();
  if (!written && !row.reused.empty()) {
    row = encode_checkpoint(checkpoint);
    written = write();
  }
  if (!written) throw ThreadChangedError(checkpoint.thread_id);
  fence.head = checkpoint.id;
  segments_.put(checkpoint.thread_id, row.segments);
  checkpoint.stored_lists = std::move(row.segments);
}

std::optional<Checkpoint> PostgresCheckpointStore::load_latest(const std::string& thread_id) {
  const std::string key = thread_key(thread_id);
  auto found = pool_->run([&](Connection& conn) {
    return read_checkpoints(conn.exec(kSelectByThread, {key, "1"}), {thread_id, {}});
  });
  if (found.empty()) return std::nullopt;
  segments_.put(thread_id, found.front().stored_lists);
  return std::move(found.front());
}

std::optional<Checkpoint> PostgresCheckpointStore::load_by_id(const std::string& checkpoint_id) {
  auto found = pool_->run([&](Connection& conn) {
    return read_checkpoints(conn.exec(kSelectById, {checkpoint_id, "1"}), {{}, checkpoint_id});
  });
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

std::vector<Checkpoint> PostgresCheckpointStore::list(const std::string& thread_id, int limit) {
  const std::string key = thread_key(thread_id);
  const CheckpointQuery query{thread_id, {}};
  return pool_->run([&](Connection& conn) {
    return conn.transaction([&](Connection& tx) {
      tx.exec("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY");
      std::vector<Checkpoint> checkpoints;
      ChannelBlobs blobs;
      const FetchBlobs fetch = [&](const std::vector<std::string>& digests, ChannelBlobs& into) {
        Result found = tx.exec(kHistoryBlobs, {key, json(digests).dump()});
        for (int row = 0; row < found.rows(); ++row) into.add(found.text(row, 0), found.text(row, 1));
      };
      std::string below = std::to_string(std::numeric_limits<std::int64_t>::max());
      for (;;) {
        std::size_t page = kHistoryPage;
        if (limit > 0) page = std::min(page, static_cast<std::size_t>(limit) - checkpoints.size());
        if (page == 0) break;
        Result rows = tx.exec(kHistoryRows, {key, below, std::to_string(page)});
        // The page's new values in one statement: the digests its channel lists name (a damaged
        // list is left to the reader, which fetches what it still lacks).
        std::vector<std::string> wanted;
        std::unordered_set<std::string> named;
        for (int row = 0; row < rows.rows(); ++row) {
          const std::string channels = rows.text(row, 5);
          constexpr std::string_view prefix = "\"sha256:";
          for (std::size_t at = channels.find(prefix); at != std::string::npos; at = channels.find(prefix, at + 1)) {
            std::string digest = channels.substr(at + 1, prefix.size() - 1 + 64);
            if (!blobs.has(digest) && named.insert(digest).second) wanted.push_back(std::move(digest));
          }
        }
        if (!wanted.empty()) fetch(wanted, blobs);
        for (int row = 0; row < rows.rows(); ++row) {
          std::string row_thread = rows.text(row, 0);
          // Selected by a thread's key, a row of another thread id has a key that is not its id's.
          if (row_thread != thread_id)
            throw_damaged(kStoreName, checkpoint_label(rows.text(row, 1), row_thread),
                          "its thread_key is not the key of its thread_id");
          checkpoints.push_back(read_checkpoint_row(
              kStoreName, query,
              StoredCheckpointRow{std::move(row_thread), rows.text(row, 1), rows.text(row, 2), rows.int64(row, 3),
                                  rows.text(row, 4), rows.text(row, 5)},
              blobs, fetch, true));
        }
        if (rows.rows() < static_cast<int>(page)) break;
        below = rows.text(rows.rows() - 1, 6);
      }
      return checkpoints;
    });
  });
}

void PostgresCheckpointStore::delete_thread(const std::string& thread_id) {
  const std::string key = thread_key(thread_id);
  segments_.erase(thread_id);
  pool_->run([&](Connection& conn) {
    conn.transaction([&](Connection& tx) {
      tx.exec(kLockThread, {key});
      tx.exec(kDeleteThread, {key});
    });
  });
}

std::unique_ptr<ThreadLease> PostgresCheckpointStore::claim_thread(const std::string& thread_id) {
  const auto key = static_cast<std::int64_t>(thread_claim_key(thread_id));
  claims_->claim(key, thread_id);
  return std::make_unique<AdvisoryLease>(claims_, key);
}

void PostgresCheckpointStore::put_writes(const std::string& thread_id, const std::string& parent_checkpoint_id,
                                         const PendingWrite& write) {
  const std::string key = thread_key(thread_id);
  const std::string body = encode_pending_write(write);
  pool_->run([&](Connection& conn) { conn.exec(kPutWrites, {thread_id, parent_checkpoint_id, write.task_id, body, key}); });
}

void PostgresCheckpointStore::put_writes_fenced(const std::string& thread_id, const std::string& parent_checkpoint_id,
                                                const PendingWrite& write, const WriteFence& fence) {
  const std::string key = thread_key(thread_id);
  if (fence.lease && !fence.lease->held()) throw ThreadChangedError(thread_id);
  const std::string body = encode_pending_write(write);
  const bool filed = fenced_write(key, [&](Connection& conn) {
    return conn.exec(kPutWritesFenced, {thread_id, parent_checkpoint_id, write.task_id, body, fence.head, key}).rows() == 1;
  });
  if (!filed) throw ThreadChangedError(thread_id);
}

std::vector<PendingWrite> PostgresCheckpointStore::get_writes(const std::string& thread_id,
                                                              const std::string& parent_checkpoint_id) {
  const std::string key = thread_key(thread_id);
  return pool_->run([&](Connection& conn) {
    Result result = conn.exec(kGetWrites, {key, parent_checkpoint_id});
    std::vector<PendingWrite> writes;
    writes.reserve(static_cast<std::size_t>(result.rows()));
    for (int row = 0; row < result.rows(); ++row) {
      if (result.text(row, 2) != thread_id)
        throw_damaged(kStoreName, pending_write_label(result.text(row, 0), parent_checkpoint_id, thread_id),
                      "it is filed under thread " + quote_text(result.text(row, 2)));
      writes.push_back(read_pending_write_row(kStoreName, thread_id, parent_checkpoint_id, result.text(row, 0),
                                              result.text(row, 1)));
    }
    return writes;
  });
}

void PostgresCheckpointStore::clear_writes(const std::string& thread_id, const std::string& parent_checkpoint_id) {
  const std::string key = thread_key(thread_id);
  pool_->run([&](Connection& conn) { conn.exec(kClearWrites, {key, parent_checkpoint_id}); });
}

std::size_t PostgresCheckpointStore::blob_count() {
  return pool_->run([](Connection& conn) {
    return static_cast<std::size_t>(conn.exec("SELECT COUNT(*) FROM quillmar_checkpoint_blobs").int64(0, 0));
  });
}

ThreadPool& PostgresCheckpointStore::workers() {
  std::call_once(workers_started_, [this] { workers_ = std::make_unique<ThreadPool>(pool_->size(), "the PostgreSQL checkpoint store"); });
  return *workers_;
}

namespace {

// Runs `operation` on one of `workers`' threads under `wait` and awaits it.
template <class Operation>
auto offload_under(ThreadPool& workers, StoreWait wait, Operation operation) -> asio::awaitable<decltype(operation())> {
  using Value = decltype(operation());
  if constexpr (std::is_void_v<Value>) {
    co_await await_job(workers.get_executor(), [&operation, &wait] {
      StoreWaitScope bound(wait);
      operation();
    });
  } else {
    std::optional<Value> value;
    co_await await_job(workers.get_executor(), [&operation, &value, &wait] {
      StoreWaitScope bound(wait);
      value.emplace(operation());
    });
    co_return std::move(*value);
  }
}

}  // namespace

// Not a coroutine: the bound is the calling thread's when the operation is called.
template <class Operation>
auto PostgresCheckpointStore::offload(Operation operation) -> asio::awaitable<decltype(operation())> {
  return offload_under(workers(), current_store_wait(), std::move(operation));
}

asio::awaitable<void> PostgresCheckpointStore::save_async(const Checkpoint& checkpoint) {
  return offload([this, &checkpoint] { save(checkpoint); });
}

asio::awaitable<void> PostgresCheckpointStore::save_fenced_async(const Checkpoint& checkpoint, WriteFence& fence) {
  return offload([this, &checkpoint, &fence] { save_fenced(checkpoint, fence); });
}

asio::awaitable<std::optional<Checkpoint>> PostgresCheckpointStore::load_latest_async(const std::string& thread_id) {
  return offload([this, &thread_id] { return load_latest(thread_id); });
}

asio::awaitable<std::optional<Checkpoint>> PostgresCheckpointStore::load_by_id_async(
    const std::string& checkpoint_id) {
  return offload([this, &checkpoint_id] { return load_by_id(checkpoint_id); });
}

asio::awaitable<std::vector<Checkpoint>> PostgresCheckpointStore::list_async(const std::string& thread_id,
                                                                             int limit) {
  return offload([this, &thread_id, limit] { return list(thread_id, limit); });
}

asio::awaitable<void> PostgresCheckpointStore::delete_thread_async(const std::string& thread_id) {
  return offload([this, &thread_id] { delete_thread(thread_id); });
}

asio::awaitable<std::unique_ptr<ThreadLease>> PostgresCheckpointStore::claim_thread_async(
    const std::string& thread_id) {
  return offload([this, &thread_id] { return claim_thread(thread_id); });
}

asio::awaitable<void> PostgresCheckpointStore::put_writes_async(const std::string& thread_id,
                                                                const std::string& parent_checkpoint_id,
                                                                const PendingWrite& write) {
  return offload([this, &thread_id, &parent_checkpoint_id, &write] { put_writes(thread_id, parent_checkpoint_id, write); });
}

asio::awaitable<void> PostgresCheckpointStore::put_writes_fenced_async(const std::string& thread_id,
                                                                       const std::string& parent_checkpoint_id,
                                                                       const PendingWrite& write,
                                                                       const WriteFence& fence) {
  return offload([this, &thread_id, &parent_checkpoint_id, &write, &fence] {
    put_writes_fenced(thread_id, parent_checkpoint_id, write, fence);
  });
}

asio::awaitable<std::vector<PendingWrite>> PostgresCheckpointStore::get_writes_async(
    const std::string& thread_id, const std::string& parent_checkpoint_id) {
  return offload([this, &thread_id, &parent_checkpoint_id] { return get_writes(thread_id, parent_checkpoint_id); });
}

asio::awaitable<void> PostgresCheckpointStore::clear_writes_async(const std::string& thread_id,
                                                                  const std::string& parent_checkpoint_id) {
  return offload([this, &thread_id, &parent_checkpoint_id] { clear_writes(thread_id, parent_checkpoint_id); });
}

}  // namespace quillmar::graph
