#pragma once
// The PostgreSQL checkpoint store's schema and the statements it runs (see
// quillmar_postgres/postgres_checkpoint_store.hpp for the tables and their rules).
#include <string>

#include "quillmar_postgres/pg_pool.hpp"

namespace quillmar::graph::checkpoint_sql {

// Brings the schema up to the build's version under the migration lock, waiting for that lock at
// most `timeout_s` seconds (0: as long as one wait of the store, `wait_ms`).
void migrate(postgres::Connection& conn, int timeout_s, long long wait_ms);

// A thread's key: the SHA-256 of its id's UTF-8 text, as a bytea parameter.
std::string thread_key(const std::string& thread_id);

// The rows of a history page.
inline constexpr int kHistoryPage = 200;

// The statements the store runs, each described where it is defined.
extern const postgres::PreparedStatement kSelectById;
extern const postgres::PreparedStatement kSelectNewest;
extern const postgres::PreparedStatement kHistoryRows;
extern const postgres::PreparedStatement kHistoryBlobs;
extern const postgres::PreparedStatement kSave;
extern const postgres::PreparedStatement kSaveFenced;
extern const postgres::PreparedStatement kRepairHead;
extern const postgres::PreparedStatement kLockThread;
extern const postgres::PreparedStatement kTryLockThread;
extern const postgres::PreparedStatement kDeleteThread;
extern const postgres::PreparedStatement kPutWrites;
extern const postgres::PreparedStatement kPutWritesFenced;
extern const postgres::PreparedStatement kGetWrites;
extern const postgres::PreparedStatement kClearWrites;

}  // namespace quillmar::graph::checkpoint_sql
