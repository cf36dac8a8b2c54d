#include "checkpoint_sql.hpp"

#include <cstdint>
#include <iterator>

#include "quillmar_core/canonical.hpp"
#include "quillmar_core/errors.hpp"

namespace quillmar::graph::checkpoint_sql {

using postgres::Connection;
using postgres::PgError;
using postgres::Result;

namespace {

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

}  // namespace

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

namespace {

postgres::PreparedStatement statement(std::string name, std::string sql, int key_param = 0) {
  const std::string placeholder = "THREAD_KEY($1)";
  const std::string key = "$" + std::to_string(key_param) + "::bytea";
  for (std::size_t at = sql.find(placeholder); at != std::string::npos; at = sql.find(placeholder, at + key.size()))
    sql.replace(at, placeholder.size(), key);
  return {std::move(name), std::move(sql)};
}

// The digests the channel list text `channels` names, each once, as the rows of column `digest`.
std::string named_digests_sql(const std::string& channels) {
  return "(SELECT DISTINCT 'sha256:' || left(part, 64) AS digest FROM unnest(string_to_array(" + channels +
         ", '\"sha256:')) WITH ORDINALITY AS s(part, n) WHERE n > 1)";
}

// The values a checkpoint row `c` names, as one text of "<digest> <length in bytes> <value>" after
// another (read without a second parse of each value). Each digest is one lookup in the blobs'
// primary key, so reading n checkpoints costs n times their channels, however many blobs the thread
// holds. The digests are found in the channel list's text, which the server does not parse: a
// damaged list is reported by the reader. (string_to_array keeps the planner's estimate small, so a
// long history is not compiled by the server's JIT first.)
const std::string kRowBlobs = R"sql(
  (SELECT COALESCE(string_agg(d.digest || ' ' || octet_length(v.value) || ' ' || v.value, ''), '')
     FROM )sql" + named_digests_sql("c.channels") + R"sql( AS d
     CROSS JOIN LATERAL (SELECT b.value FROM quillmar_checkpoint_blobs b
                          WHERE b.thread_key = c.thread_key AND b.digest = d.digest) AS v))sql";

// A stored checkpoint row's version: where its row and each value it names stand in their tables
// ("<xmin> <ctid>" of the row, then "<digest> <xmin> <ctid>" of each value in digest order). Every
// change of them (an update, a delete and insert, a value removed) changes it, so a store that kept
// the checkpoint as of one version has it whole while the version stays. `c` is the row, with its
// xmin and ctid as row_xmin and row_ctid.
const std::string kRowVersion = R"sql(c.row_xmin::text || ' ' || c.row_ctid::text || COALESCE((
    SELECT ' ' || string_agg(d.digest || ' ' || b.xmin::text || ' ' || b.ctid::text, ' ' ORDER BY d.digest)
      FROM )sql" + named_digests_sql("c.channels") + R"sql( AS d
      JOIN quillmar_checkpoint_blobs b ON b.thread_key = c.thread_key AND b.digest = d.digest), ''))sql";

}  // namespace

// The checkpoint with id $1, with its values (kRowBlobs) and whether its thread key is the key of its
// thread id (a row selected by a thread's key has the key of the thread id the reader checks it
// against; one selected by id is checked here).
const postgres::PreparedStatement kSelectById = statement("quillmar_select_by_id", R"sql(
SELECT c.thread_id, c.checkpoint_id, c.parent_id, c.step, c.body, c.channels, )sql" + kRowBlobs + R"sql(,
  c.thread_key = sha256(convert_to(c.thread_id, 'UTF8'))
FROM (SELECT * FROM quillmar_checkpoints WHERE checkpoint_id = $1 ORDER BY seq DESC LIMIT 1) AS c
)sql");

// A thread's newest checkpoint row, in the columns of kSelectById, its seq and its version
// (kRowVersion), unless it is the row kept ($2 its seq, $3 its version; -1 and "" when none is kept):
// then only its ids, step and seq, and NULL for the rest, which the store has.
const postgres::PreparedStatement kSelectNewest = statement("quillmar_select_newest", R"sql(
SELECT c.thread_id, c.checkpoint_id, c.parent_id, c.step,
  CASE WHEN kept.same THEN NULL ELSE c.body END, CASE WHEN kept.same THEN NULL ELSE c.channels END,
  CASE WHEN kept.same THEN NULL ELSE )sql" + kRowBlobs + R"sql( END, true, c.seq, row.version
FROM (SELECT q.*, q.xmin AS row_xmin, q.ctid AS row_ctid FROM quillmar_checkpoints q
       WHERE q.thread_key = THREAD_KEY($1) ORDER BY q.seq DESC LIMIT 1) AS c
CROSS JOIN LATERAL (SELECT )sql" + kRowVersion + R"sql( AS version) AS row
CROSS JOIN LATERAL (SELECT c.seq = $2::bigint AND row.version = $3 AS same) AS kept
)sql", 1);

// A thread's history is read a page of rows at a time, newest first ($2: the seq the page starts
// below, $3: its size), each page's values by the digests its rows name that earlier pages did not
// ($2: a JSON array), all under one snapshot: its size in memory is the thread's distinct values,
// however many checkpoints share them.
const postgres::PreparedStatement kHistoryRows = statement("quillmar_history_rows", R"(
SELECT thread_id, checkpoint_id, parent_id, step, body, channels, seq FROM quillmar_checkpoints
 WHERE thread_key = THREAD_KEY($1) AND seq < $2::bigint ORDER BY seq DESC LIMIT $3::bigint
)", 1);
const postgres::PreparedStatement kHistoryBlobs = statement("quillmar_history_blobs", R"(
SELECT digest, value FROM quillmar_checkpoint_blobs
 WHERE thread_key = THREAD_KEY($1) AND digest IN (SELECT json_array_elements_text($2::json))
)", 1);

namespace {

// Every statement that writes a thread's rows, and its delete, first takes this transaction lock of
// the thread (`lock`, a CTE yielding one row once it is held). A delete takes it in a statement of its
// own before it deletes, so it sees every write that held the lock before it, and a write that waits
// for it sees the delete's rows gone. The lock is of the two-key kind, which never meets the
// single-key claims and migration lock; its second key is the thread key's first four bytes.
constexpr const char* kThreadLockClass = "1903520108";  // "quil" in ASCII
std::string thread_lock_sql(const char* function = "pg_advisory_xact_lock") {
  return std::string("SELECT ") + function + "(" + kThreadLockClass +
         ", ('x' || encode(substring(THREAD_KEY($1) from 1 for 4), 'hex'))::bit(32)::integer)";
}
std::string thread_lock_cte() { return "lock AS (" + thread_lock_sql() + ")"; }

// Whether the thread holds every segment digest of the JSON array parameter `$N` (those a row takes
// over from an earlier checkpoint), as the CTE `held`, read once the thread's lock is held. The
// statement's snapshot is older than that lock: the rows are locked (FOR KEY SHARE) instead, which
// reads them as they are now, so a segment a delete removed meanwhile is found missing. Each digest
// is one lookup in the blobs' primary key, whatever plan the server keeps for the statement: the
// cost does not grow with the blobs the thread holds. The lock is taken first (CASE evaluates its
// condition first), whether or not any segment is taken over.
std::string held_cte(int param) {
  const std::string p = "$" + std::to_string(param);
  return thread_lock_cte() + ",\nheld AS (\n  SELECT CASE WHEN EXISTS (SELECT 1 FROM lock) THEN (SELECT count(*)\n"
         "      FROM (SELECT DISTINCT r.digest FROM json_array_elements_text(" + p + "::json) AS r(digest)) AS r\n"
         "      CROSS JOIN LATERAL (SELECT 1 FROM quillmar_checkpoint_blobs b\n"
         "        WHERE b.thread_key = THREAD_KEY($1) AND b.digest = r.digest FOR KEY SHARE OF b) AS locked)\n"
         "    = (SELECT count(DISTINCT r.digest) FROM json_array_elements_text(" + p + "::json) AS r(digest)) END AS ok\n)";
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
  RETURNING digest, xmin::text || ' ' || ctid::text AS version
), saved AS (
  INSERT INTO quillmar_checkpoints (thread_key, thread_id, checkpoint_id, parent_id, step, body, channels)
  SELECT THREAD_KEY($1), $1, $2, $3, $4::bigint, $5, $6 FROM written
  ON CONFLICT (thread_key, checkpoint_id) DO UPDATE SET parent_id = EXCLUDED.parent_id,
    step = EXCLUDED.step, body = EXCLUDED.body, channels = EXCLUDED.channels
  RETURNING seq, xmax = 0 AS inserted, xmin::text || ' ' || ctid::text AS version
)
)";

// What both saves yield: the saved row's seq, whether it was inserted (not replaced), and its version
// as kRowVersion gives it (the values it inserted by what they returned, the others as they stand;
// a value another writer inserted meanwhile is missing from it, which only makes the next read whole).
const std::string kSavedRow = R"(
SELECT s.seq, s.inserted, s.version || COALESCE((
    SELECT ' ' || string_agg(d.digest || ' ' || COALESCE(n.version, o.version), ' ' ORDER BY d.digest)
      FROM )" + named_digests_sql("$6") + R"( AS d
      LEFT JOIN blobs n ON n.digest = d.digest
      LEFT JOIN LATERAL (SELECT b.xmin::text || ' ' || b.ctid::text AS version FROM quillmar_checkpoint_blobs b
                          WHERE b.thread_key = THREAD_KEY($1) AND b.digest = d.digest) o ON true), '')
  FROM saved s
)";

}  // namespace

// An unfenced save ($9: the segment digests taken over): a new row becomes its thread's head.
// Yields one row when it wrote (kSavedRow).
const postgres::PreparedStatement kSave = statement("quillmar_save", "WITH " + held_cte(9) + R"(,
written AS (SELECT 1 FROM held WHERE ok), )" + kSaveTail + R"(, head AS (
INSERT INTO quillmar_thread_heads (thread_key, checkpoint_id)
SELECT THREAD_KEY($1), $2 FROM saved WHERE inserted
ON CONFLICT (thread_key) DO UPDATE SET checkpoint_id = EXCLUDED.checkpoint_id
))" + kSavedRow, 8);

// A fenced save ($8: the head the writer expects, "" for none): it moves the thread's head row from
// $8 to the saved checkpoint, and writes only when it did. Two writers expecting one head both
// update that row; PostgreSQL makes the second wait for the first and then re-reads the row, which
// no longer matches. Run again after a lost connection, it finds its own checkpoint the head and
// writes the same rows again. $10: the segment digests taken over. Yields one row when it wrote, as
// kSave does.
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
), )" + kSaveTail + kSavedRow, 9);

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

// Whether the thread's lock is free now ('t'), taking it until the statement's end; never waits.
const postgres::PreparedStatement kTryLockThread =
    statement("quillmar_try_lock_thread", thread_lock_sql("pg_try_advisory_xact_lock"), 1);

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

namespace {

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

}  // namespace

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
    "WITH " + thread_lock_cte() + " DELETE FROM quillmar_checkpoint_writes "
    "WHERE EXISTS (SELECT 1 FROM lock) AND thread_key = THREAD_KEY($1) AND parent_checkpoint_id = $2", 1);

}  // namespace quillmar::graph::checkpoint_sql
