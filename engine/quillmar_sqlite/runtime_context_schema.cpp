/*
 * Defines the runtime-context schema as a single migration and opens databases with it. History
 * rows are keyed by owner, feed and sequence, with record ids unique per feed. Artifacts are keyed
 * by owner and id. Each dispatch can have at most one outcome row.
 */
#include "runtime_context_schema.hpp"

#include "quillmar_sqlite/sqlite_migrations.hpp"

namespace quillmar::sqlite {
namespace {

// Schema versions in order; each entry brings the database from the version before it.
constexpr const char* kMigrations[] = {
    R"(
CREATE TABLE quillmar_rc_history (
  owner_id TEXT NOT NULL,
  feed_id TEXT NOT NULL,
  sequence INTEGER NOT NULL,
  record_id TEXT NOT NULL,
  canonical TEXT NOT NULL,
  PRIMARY KEY (owner_id, feed_id, sequence),
  UNIQUE (owner_id, feed_id, record_id)
);
CREATE TABLE quillmar_rc_artifacts (
  owner_id TEXT NOT NULL,
  artifact_id TEXT NOT NULL,
  canonical TEXT NOT NULL,
  PRIMARY KEY (owner_id, artifact_id)
);
CREATE TABLE quillmar_rc_dispatches (
  dispatch_id TEXT PRIMARY KEY,
  receipt_id TEXT NOT NULL,
  canonical TEXT NOT NULL,
  created_ms INTEGER NOT NULL
);
CREATE TABLE quillmar_rc_outcomes (
  dispatch_id TEXT PRIMARY KEY REFERENCES quillmar_rc_dispatches (dispatch_id),
  outcome_id TEXT NOT NULL,
  dispatch_receipt_id TEXT NOT NULL,
  state TEXT NOT NULL,
  canonical TEXT NOT NULL,
  response TEXT,
  settled_ms INTEGER NOT NULL
);
)",
};

}  // namespace

std::unique_ptr<Database> open_runtime_context_database(const std::string& path) {
  auto db = std::make_unique<Database>(path, Durability::Full);
  // Versions are tracked in quillmar_rc_migrations, apart from the checkpoint store's
  // quillmar_migrations, so both schemas can share one database file.
  apply_migrations(*db, "quillmar_rc_migrations", kMigrations, "runtime-context");
  return db;
}

}  // namespace quillmar::sqlite
