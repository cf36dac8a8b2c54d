#pragma once
// A fixed-size pool of libpq connections. Connections are opened eagerly; a connection found broken
// is replaced (counted in reconnect_count) and the failed unit of work is run once more, so every
// unit of work given to the pool must be safe to repeat.
//
// Every wait (for a free connection, a new connection, a statement's answer) is bounded by the
// calling thread's store-wait bound (quillmar_core/graph/store_wait.hpp) and the pool's wait limit,
// and runs the thread's wait watch, whatever the server does (one that stopped answering, a frozen
// host, included). A statement given up is cancelled on the server (its cancel request sent on
// another thread: engine/quillmar_postgres/cancel_senders.hpp) and its connection closed: it is
// never used again, and its pool slot connects anew on next use.
//
// A write commits only once its own answer is in and its wait is still on: a statement's implicit
// transaction at the Sync sent after its answer, an explicit one at its COMMIT. Given up before
// that, it is never committed (the server rolls it back when the connection closes, whenever it
// reads it). A wait given up after the commit went out throws graph::StoreOutcomeUnknown: the write
// holds its thread's locks until the server settles it, so a later statement that takes them sees
// its outcome. A commit given up is not cancelled.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "quillmar_core/fork_gate.hpp"
#include "quillmar_core/graph/store_wait.hpp"

struct pg_conn;
struct pg_result;

namespace quillmar::postgres {

// Every PostgreSQL failure. Messages never contain the connection string or its password.
class PgError : public std::runtime_error {
 public:
  explicit PgError(const std::string& message, std::string sqlstate = {})
      : std::runtime_error(message), sqlstate_(std::move(sqlstate)) {}
  // The server's five-character error code ("" when the failure did not come from the server).
  const std::string& sqlstate() const noexcept { return sqlstate_; }

 private:
  std::string sqlstate_;
};

// The connection broke during a unit of work (server restart, terminated backend, network).
// `commit_sent`: it broke after a commit went out, so the work may have been committed.
class PgConnectionLost : public PgError {
 public:
  explicit PgConnectionLost(const std::string& message, bool commit_sent = false)
      : PgError(message), commit_sent_(commit_sent) {}
  bool commit_sent() const noexcept { return commit_sent_; }

 private:
  bool commit_sent_;
};

// A new connection could not be made (the server refused it, closed it, or did not answer in time).
class PgConnectFailed : public PgError {
 public:
  using PgError::PgError;
};

// The error for a unit of work whose commit went out in an attempt that lost its connection, when
// the attempt made again fails with `retry` (std::current_exception()): outcome unknown.
[[noreturn]] void throw_outcome_unknown_after(const PgConnectionLost& lost, std::exception_ptr retry);

class Result {
 public:
  explicit Result(pg_result* result) noexcept : result_(result) {}
  ~Result();
  Result(Result&& other) noexcept : result_(other.result_) { other.result_ = nullptr; }
  Result& operator=(Result&& other) noexcept;
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;

  int rows() const noexcept;
  bool is_null(int row, int column) const noexcept;
  std::string text(int row, int column) const;
  std::int64_t int64(int row, int column) const;
  // The number of rows an INSERT, UPDATE or DELETE touched.
  std::int64_t affected() const;

 private:
  pg_result* result_;
};

// One text parameter of a statement; nullopt is SQL NULL.
using Param = std::optional<std::string_view>;

// A statement that each connection prepares once, under `name`, and then runs by name.
struct PreparedStatement {
  std::string name;
  std::string sql;
};

class Connection {
 public:
  friend class Pool;
  explicit Connection(pg_conn* conn) noexcept;
  // Closes the connection, or, in a process forked from the one that opened it, abandons it.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement with text parameters ($1, $2, ...), always through the extended protocol.
  // Throws PgConnectionLost when the connection is broken, PgError for any other failure.
  Result exec(std::string_view sql, const std::vector<Param>& params = {});
  // Runs a prepared statement, preparing it first when this connection has not yet.
  Result exec(const PreparedStatement& statement, const std::vector<Param>& params = {});
  // Runs a statement that writes nothing: its answer stands once it has come, so a wait for its Sync
  // given up only gives the connection up (never "outcome unknown").
  Result read(const PreparedStatement& statement, const std::vector<Param>& params = {});
  Result read(std::string_view sql, const std::vector<Param>& params = {});
  // Runs statements that take no parameters (several, separated by semicolons).
  void exec_script(std::string_view sql);
  // How long one statement may wait for its answer (0: no limit besides the thread's bound).
  void set_wait_limit(long long limit_ms) noexcept { wait_limit_ms_ = limit_ms; }

  // Runs `work(*this)` inside BEGIN ... COMMIT, rolling back when it throws (see commit()).
  template <class Work>
  auto transaction(Work&& work) {
    in_block_ = true;  // its statements commit nothing at their Sync
    try {
      exec("BEGIN");
    } catch (...) {
      in_block_ = false;
      throw;
    }
    try {
      if constexpr (std::is_void_v<decltype(work(*this))>) {
        work(*this);
        commit();
      } else {
        auto result = work(*this);
        commit();
        return result;
      }
    } catch (...) {
      rollback();
      throw;
    }
  }
  // Runs `work(*this)` inside a read-only transaction of one snapshot (REPEATABLE READ), which ends
  // with a rollback: it has nothing to commit.
  template <class Work>
  auto read_snapshot(Work&& work) {
    in_block_ = true;
    try {
      read("BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY");
      auto result = work(*this);
      rollback();
      return result;
    } catch (...) {
      rollback();
      throw;
    }
  }
  // Commits the open transaction, unless the caller's wait must end first (then it throws as a
  // statement's wait does, and nothing is committed). A wait for the commit's answer given up throws
  // graph::StoreOutcomeUnknown; a connection lost meanwhile, PgConnectionLost with commit_sent().
  void commit();

  // Whether the connection is lost, or was given up during a statement.
  bool broken() const noexcept;

  // For a session whose state must outlive a statement given up (the thread claims' advisory
  // locks, which are not transactional): a wait that must end leaves the statement unanswered,
  // neither cancelled nor closed, and the connection takes no other statement until settle() has
  // read that answer. Its statements are sent with their Sync (not held back until answered).
  void keep_unanswered() noexcept { keep_unanswered_ = true; }
  bool unanswered() const noexcept { return unanswered_; }
  // Waits (bounded as a statement is) for the answer of the statement left unanswered and returns
  // it, unchecked; nullopt when none is outstanding. Throws as a statement's wait does.
  std::optional<Result> settle();
  // The connection's socket, for waiting until the server speaks (-1 when there is none).
  int socket() const noexcept;
  // Reads what the server sent while no statement ran (a notice, or the message that ends the
  // session); returns false once the connection is broken.
  bool consume_input() noexcept;
  std::string error_message() const;
  void silence_notices() noexcept;

  // For a connection inherited from the parent process: closes this process's copy of its socket
  // and leaks the rest, without a word to the server (which still talks to the parent).
  void abandon() noexcept;

 private:
  Result check(pg_result* raw);
  // Sends nothing; waits (under `waiter`) for the answer of the statement sent and returns its result
  // (the first failed one of several), giving the connection up when the wait must end.
  pg_result* await_answer(graph::StoreWaiter& waiter);
  pg_result* await_answer();
  // What a statement sent does at its Sync.
  enum class Sends { kWrite, kRead, kCommit };
  // Sends a statement with `send` and returns its checked result, committed only once answered and
  // while the wait is still on. A kCommit statement is itself a COMMIT, sent already when sent.
  template <class Send>
  Result committed_after_answer(Send send, Sends sends);
  template <class Params>
  Result run_prepared(const PreparedStatement& statement, const Params& params, Sends sends);
  Result run_text(std::string_view sql, const std::vector<Param>& params, Sends sends);
  // Waits for the answer of a pipeline's Sync that commits a statement.
  pg_result* await_sync(graph::StoreWaiter& waiter);
  // Gives the connection up and throws graph::StoreOutcomeUnknown for a wait of a commit's answer
  // that ended with the exception in flight (a stop or the store's time-out).
  [[noreturn]] void give_up_commit();
  // Waits until the socket is ready for `events`, at most one slice of `waiter`; gives the
  // connection up and throws when the wait must end.
  void wait_socket(short events, graph::StoreWaiter& waiter, const char* what);
  void give_up() noexcept;
  void rollback() noexcept;
  pg_conn* conn_;
  bool given_up_ = false;
  bool keep_unanswered_ = false;
  bool committing_ = false;  // the statement being sent is a COMMIT
  bool in_block_ = false;    // in a transaction block of transaction()
  bool commit_in_flight_ = false;  // a commit was sent and its answer not read yet
  bool unanswered_ = false;
  long long wait_limit_ms_ = 0;
  int owner_;  // the id of the process that opened it
  std::unordered_set<std::string> prepared_;
};

class Pool {
 public:
  // Opens `size` connections now, each wait bounded by `wait_limit_ms` (see set_wait_limit); throws
  // PgError (without the connection string) when one fails, std::invalid_argument for a size of
  // zero. Unless the string says otherwise, connecting times out after 10 s and TCP keepalives
  // notice a vanished server within about a minute. In a forked child the parent's connections are
  // abandoned and the child opens its own as it needs them.
  Pool(const std::string& conn_str, std::size_t size, long long wait_limit_ms);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs `work` on a free connection, waiting for one when all are busy. When the connection turns
  // out to be broken, it is replaced and `work` runs once more on the new connection.
  // Work whose commit went out before the connection broke runs again too (every unit of work is
  // safe to repeat, so the second attempt finds the first one's rows where they landed); when that
  // attempt fails as well, the outcome is unknown (graph::StoreOutcomeUnknown).
  // Work that keeps a stopped run's work (graph::keeping_work()) is tried again, after a short
  // pause, for as long as its one wait lasts, each time its connection is lost or a new one cannot
  // be made: a server restarted within that wait still takes it.
  template <class Work>
  auto run(Work&& work) {
    if (graph::keeping_work()) return run_keeping(work);
    Lease lease(*this);
    try {
      return work(lease.connection());
    } catch (const PgConnectionLost& lost) {
      if (!lost.commit_sent()) {
        lease.replace();
        return work(lease.connection());
      }
      try {
        lease.replace();
        return work(lease.connection());
      } catch (...) {
        throw_outcome_unknown_after(lost, std::current_exception());
      }
    }
  }

  // Opens one more connection with the pool's settings, owned by the caller and not counted in the
  // pool; throws PgError (without the connection string) when it fails.
  std::unique_ptr<Connection> connect() const;

  std::size_t size() const noexcept { return size_; }
  // How long one wait of the pool (a free connection, a new connection, one statement) may last;
  // 0: no limit besides the calling thread's store-wait bound. Set before use or at any time.
  void set_wait_limit(long long limit_ms) noexcept { wait_limit_ms_.store(limit_ms); }
  long long wait_limit() const noexcept { return wait_limit_ms_.load(); }
  // The connect timeout in force, in seconds (the connection string's, else 10; 0: none).
  int connect_timeout() const noexcept { return connect_timeout_; }
  std::size_t reconnect_count() const noexcept { return reconnects_.load(); }

 private:
  class Lease {
   public:
    explicit Lease(Pool& pool);
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Connection& connection();
    void replace();

   private:
    Pool& pool_;
    std::unique_ptr<Connection> conn_;
  };

  template <class Work>
  auto run_keeping(Work& work) {
    Retries retries(*this);
    for (;;) {
      try {
        Lease lease(*this);
        return work(lease.connection());
      } catch (const PgConnectionLost& lost) {
        retries.lost(lost);
      } catch (const PgConnectFailed&) {
        retries.failed();
      } catch (...) {
        retries.give_up();
      }
      retries.pause();
    }
  }

  // The tries of one unit of work that keeps a stopped run's work, all within its one wait.
  class Retries {
   public:
    explicit Retries(const Pool& pool);
    // The attempt lost its connection (or could not get one): noted, for the next try.
    void lost(const PgConnectionLost& lost);
    void failed();
    // The attempt failed otherwise (the current exception): rethrown, as outcome unknown when an
    // earlier attempt's commit went out.
    [[noreturn]] void give_up();
    // Waits before the next try; throws the last failure once the wait has ended.
    void pause();

   private:
    // The wait ended: throws the last failure, saying how often it was tried.
    [[noreturn]] void ended();
    graph::StoreWaiter waiter_;
    long long limit_ms_;
    std::chrono::milliseconds pause_{20};
    int tries_ = 0;
    std::exception_ptr last_;
    std::optional<PgConnectionLost> committed_;  // the first attempt lost after its commit went out
  };

  std::unique_ptr<Connection> acquire();
  void release(std::unique_ptr<Connection> conn) noexcept;

  // Guarded inside the fork gate: a forked child finds it whole, and on its first use there forgets
  // the parent's connections (renew_after_fork).
  struct Slots {
    ForkSafeMutex mutex;
    ForkSafeConditionVariable available;
    std::vector<std::unique_ptr<Connection>> idle;
    std::size_t missing = 0;   // slots whose connection was lost and could not be replaced yet
    std::size_t unopened = 0;  // slots of a forked child, which opens its own connections on first use
    std::uint64_t generation = fork_generation();  // the fork generation its connections are of
  };
  // In a forked child, on the first use of the slots: the parent's connections, leased or idle, are
  // the parent's (only the child's copy of their sockets is closed), and every slot connects anew.
  // Needs the slots' mutex.
  void renew_after_fork(Slots& slots) noexcept;

  std::string conn_str_;
  std::string password_;
  std::size_t size_;
  int connect_timeout_ = 10;
  std::atomic<std::size_t> reconnects_{0};
  std::atomic<long long> wait_limit_ms_;
  std::unique_ptr<Slots> slots_ = std::make_unique<Slots>();
};

}  // namespace quillmar::postgres
