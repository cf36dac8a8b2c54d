#pragma once
// A thin owner of one SQLite connection: opening a file, prepared statements with bound
// parameters, and write transactions. Not thread-safe: callers serialise access.
//
// Every call into SQLite, and every transaction as a whole, is a LibraryCall
// (quillmar_core/library_calls.hpp): a fork never comes while the engine is inside SQLite or in the
// middle of a transaction, and SQLite's static mutexes are the fork's while it is made. A forked
// child closes the connections to files that it inherited (without a checkpoint, which is the
// parent's to make), since SQLite's file locks belong to the parent: SQLite would otherwise count the
// parent's locks as the child's, for the inherited connection and for every connection the child
// opens to the same file. The Database then refuses every use in the child; an in-memory database
// is the child's own copy and stays usable.
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "quillmar_core/graph/store_wait.hpp"
#include "quillmar_core/library_calls.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quillmar::sqlite {

// Every SQLite failure; the message names the operation and carries SQLite's own text.
class SqliteError : public std::runtime_error {
 public:
  SqliteError(const std::string& message, int code) : std::runtime_error(message), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// One prepared statement. Parameters are numbered from 1, columns from 0.
class Statement {
 public:
  // `busy_stopped`: the connection's record of a busy wait that its caller's stop ended.
  Statement(sqlite3* db, std::string_view sql, std::exception_ptr* busy_stopped = nullptr);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, std::int64_t value);
  Statement& bind_null(int index);

  // Advances to the next row; false when the statement is done.
  bool step();
  // Runs a statement that returns no rows (or whose rows are not wanted) and resets it.
  void run();
  // Clears the bindings and rewinds, ready for the next use.
  void reset() noexcept;

  std::string column_text(int column) const;
  std::int64_t column_int64(int column) const;
  bool column_is_null(int column) const;
  // Whether the column holds an integer (not text, a real, a blob or null).
  bool column_is_integer(int column) const;

 private:
  sqlite3* db_;
  std::exception_ptr* busy_stopped_;
  sqlite3_stmt* stmt_ = nullptr;
};

// A cached statement lent for one use; it is reset (bindings cleared, read lock dropped) when the
// lease ends.
class StatementLease {
 public:
  explicit StatementLease(Statement& statement) noexcept : statement_(&statement) {}
  ~StatementLease() { statement_->reset(); }
  StatementLease(const StatementLease&) = delete;
  StatementLease& operator=(const StatementLease&) = delete;
  Statement* operator->() const noexcept { return statement_; }
  Statement& operator*() const noexcept { return *statement_; }

 private:
  Statement* statement_;
};

// How hard a commit holds on to its data. Normal (synchronous=NORMAL in WAL mode) may lose the
// last commits to a power failure but never corrupts the file; Full (synchronous=FULL) syncs the
// log at every commit, so a commit that returned survives power loss.
enum class Durability { Normal, Full };

class Database {
 public:
  // Opens (creating when missing) `path` as a plain file name, never as a URI; ":memory:" gives a
  // private in-memory database and "" a private temporary one. A path that names something other
  // than a regular file (a device, a folder), or a file with more than one hard link, is refused
  // before SQLite opens it. Turns on WAL (for files), the synchronous level of `durability` and a
  // busy timeout.
  explicit Database(const std::string& path, Durability durability = Durability::Normal);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs one or more statements that take no parameters.
  void exec(std::string_view sql);

  // A statement prepared once per connection and reused.
  StatementLease prepare(std::string_view sql);

  // Runs `work` inside BEGIN IMMEDIATE ... COMMIT (the write lock taken up front, so the busy
  // timeout applies), rolling back when it throws. Once the lock is held, the database's path must
  // still name the file opened (require_same_file), or nothing is written.
  template <class Work>
  auto write_transaction(Work&& work) {
    return transaction("BEGIN IMMEDIATE", std::forward<Work>(work), true);
  }

  // Runs `work` inside BEGIN ... COMMIT: its reads see one snapshot of the database.
  template <class Work>
  auto read_transaction(Work&& work) {
    return transaction("BEGIN", std::forward<Work>(work), false);
  }

  // Throws SqliteError unless the database's path still names the file this connection opened:
  // SQLite would go on writing into a file moved, removed or replaced under it, where no later
  // opener of the path finds the writes. Nothing to check for an ephemeral database.
  void require_same_file() const;

  // The journal mode in force ("wal", or "memory" for an in-memory database).
  std::string journal_mode();
  void switch_to_wal();

  // The connection. Throws SqliteError in a forked child that closed it.
  sqlite3* handle() const;

  // How long a statement waits for a file another connection is writing before it fails with
  // SQLite's "database is locked" (0: no limit); 10 s unless set. A busy wait also ends at the
  // calling thread's store-wait bound (quillmar_core/graph/store_wait.hpp), with that bound's error,
  // and runs the thread's wait watch.
  void set_busy_limit(long long limit_ms) noexcept { busy_limit_ms_.store(limit_ms); }
  long long busy_limit() const noexcept { return busy_limit_ms_.load(); }

  // Whether the database goes away with the connection (":memory:" or "").
  bool ephemeral() const noexcept { return ephemeral_; }

 private:
  template <class Work>
  auto transaction(std::string_view begin, Work&& work, bool writes) {
    LibraryCall whole;  // no fork in the middle of a transaction
    prepare(begin)->run();
    try {
      if (writes) require_same_file();
      if constexpr (std::is_void_v<decltype(work())>) {
        work();
        prepare("COMMIT")->run();
      } else {
        auto result = work();
        prepare("COMMIT")->run();
        return result;
      }
    } catch (...) {
      rollback();
      throw;
    }
  }
  void open(const std::string& name, Durability durability);
  bool closes_in_child() const noexcept;
  void forget() noexcept;  // leaves the list of databases a forked child closes
  void rollback() noexcept;
  void remember_file();
  static int on_busy(void* self, int count) noexcept;
  int wait_while_busy(int count) noexcept;
  // In a forked child: closes the connection the parent opened (see above). Runs in the child's
  // only thread.
  void close_in_child() noexcept;
  friend void close_inherited_databases() noexcept;

  sqlite3* db_ = nullptr;
  bool ephemeral_ = false;
  std::string path_;          // as the caller named it
  std::string file_name_;     // the full path SQLite resolved
  std::uint64_t device_ = 0;  // and the file found there when it opened
  std::uint64_t inode_ = 0;
  std::unordered_map<std::string, std::unique_ptr<Statement>> statements_;
  std::atomic<long long> busy_limit_ms_{10000};
  std::optional<graph::StoreWaiter> busy_wait_;  // of the statement now waiting
  std::exception_ptr busy_stopped_;              // why its busy wait ended early: its caller's stop
};

}  // namespace quillmar::sqlite
