#include "graph/engine/durable_stores/durable_checkpoint_stores.hpp"

#include "argument_errors.hpp"
#include "graph/engine/graph_bindings.hpp"

#include <cstdint>

#include "module/shutdown.hpp"
#include "module/signal_watch.hpp"
#include "quillmar_postgres/cancel_requests.hpp"
#include "quillmar_postgres/postgres_checkpoint_store.hpp"
#include "quillmar_sqlite/sqlite_checkpoint_store.hpp"

namespace quillmar::pybind {

// Properties and the SQLite constructor keep the interpreter lock; the operations (bound on
// CheckpointStore) and the PostgreSQL constructor, which connects and upgrades the schema, wait
// without it. The stores never call Python and hold a connection (or the SQLite mutex) only for the
// statement itself, so a caller waiting here while holding the lock never waits on a thread that
// needs the lock.
namespace {

// The threads that send PostgreSQL cancel requests are joined at exit, as far as the exit waits: a
// request to a server that stopped answering is left to end with the process.
void stop_cancel_requests_at_exit() {
  add_shutdown_hook(ShutdownStage::Pools, [](ShutdownClock::time_point deadline) {
    finish_within(deadline, [] { postgres::stop_cancel_requests(); });
  });
}

constexpr const char* kPostgresWaitDoc =
    "How long one wait of a store operation may last, in milliseconds (default 30000; 0: no limit): "
    "for a free pooled connection, a new connection, a statement's answer (a row lock included) or "
    "the claim session, even on a server that stopped answering (a frozen host). A statement given up is "
    "cancelled on the server (without waiting for it) and its connection replaced; it writes nothing. A "
    "write whose commit was sent but not answered in time raises RuntimeError saying 'outcome unknown': "
    "it may have landed, and the store's next operation on that thread waits until it has. Operations of "
    "a run also end at the run's deadline, cancellation or Ctrl-C.";

constexpr const char* kSqliteWaitDoc =
    "How long an operation waits for the database file while another connection writes it (SQLite's "
    "busy wait), or for another operation of this store, in milliseconds (default 10000; 0: no limit); "
    "then it raises RuntimeError ('database is locked'). Operations of a run also end at the run's "
    "deadline, cancellation or Ctrl-C.";

}  // namespace

void bind_durable_checkpoint_stores(py::module_& m) {
  using graph::CheckpointStore;
  using graph::PostgresCheckpointStore;
  using graph::SqliteCheckpointStore;

  auto postgres = py::class_<PostgresCheckpointStore, CheckpointStore, std::shared_ptr<PostgresCheckpointStore>>(
      m, "PostgresCheckpointStore",
      "Durable, multi-process checkpoint store backed by PostgreSQL (libpq). Its schema (checkpoints "
      "with an insert sequence, de-duplicated channel-value blobs, pending writes and a migrations "
      "table) lives in tables prefixed quillmar_, so the same database can host other checkpoint "
      "tables beside it. The constructor opens a fixed-size connection pool eagerly and runs DDL — "
      "credential or permission errors surface immediately rather than at first save().")
      .def(py::init([](const std::string& conn_str, std::size_t pool_size) {
             return wait_for_engine([&] { return std::make_shared<PostgresCheckpointStore>(conn_str, pool_size); });
           }),
           py::arg("conn_str"), py::arg("pool_size") = 8,
           "conn_str is any libpq connection URI (postgresql://user:password@host:5432/dbname).\n"
           "pool_size controls how many libpq backends the store opens; default 8 matches a typical "
           "small worker pool. Set to 1 for embedded / single-thread use to save one PG backend per store.")
      .def_property_readonly(
          "pool_size", [](const PostgresCheckpointStore& store) -> std::uint64_t { return store.pool_size(); },
          "Number of connections in the pool (set at construction).")
      .def_property_readonly(
          "reconnect_count",
          [](const PostgresCheckpointStore& store) -> std::uint64_t { return store.reconnect_count(); },
          "Cumulative number of pool slots replaced after a broken-connection detection (PostgreSQL "
          "server restart, connection-pooler idle timeout, network blip). Useful as a monitoring "
          "gauge in a metrics system.")
      .def_property("wait_timeout_ms", &PostgresCheckpointStore::wait_timeout_ms,
                    &PostgresCheckpointStore::set_wait_timeout_ms, kPostgresWaitDoc)
      .def_property("thread_cache_bytes", &PostgresCheckpointStore::thread_cache_bytes,
                    &PostgresCheckpointStore::set_thread_cache_bytes, kThreadCacheBytesDoc);
  hide_argument_values(postgres, {"__init__"});
  stop_cancel_requests_at_exit();

  py::class_<SqliteCheckpointStore, CheckpointStore, std::shared_ptr<SqliteCheckpointStore>>(
      m, "SqliteCheckpointStore",
      "Durable, single-file checkpoint store backed by SQLite (libsqlite3). State survives across "
      "separate processes that open the same DB path — a CLI tool can resume a thread_id on the next "
      "invocation. Same schema/dedup as PostgresCheckpointStore under a `quillmar_` prefix; no DB "
      "server to provision. The constructor opens the file (created if missing) and materialises the "
      "schema, raising RuntimeError on open or DDL failure rather than at first save().")
      .def(py::init([](const std::string& db_path) { return std::make_shared<SqliteCheckpointStore>(db_path); }),
           py::arg("db_path"),
           "db_path is a filesystem path (created if missing) or ':memory:' for an ephemeral per-process "
           "store (tests). Anything sqlite3_open accepts.")
      .def_property_readonly(
          "blob_count", [](SqliteCheckpointStore& store) -> std::uint64_t { return store.blob_count(); },
          "Number of distinct channel-value blobs currently held. Mirrors InMemory/Postgres blob_count() "
          "so dedup tests can be written uniformly against the abstract interface.")
      .def_property("wait_timeout_ms", &SqliteCheckpointStore::wait_timeout_ms,
                    &SqliteCheckpointStore::set_wait_timeout_ms, kSqliteWaitDoc)
      .def_property("thread_cache_bytes", &SqliteCheckpointStore::thread_cache_bytes,
                    &SqliteCheckpointStore::set_thread_cache_bytes, kThreadCacheBytesDoc);
}

}  // namespace quillmar::pybind
