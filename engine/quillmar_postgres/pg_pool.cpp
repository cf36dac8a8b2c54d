#include "quillmar_postgres/pg_pool.hpp"

#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <climits>
#include <thread>
#include <utility>

#include "cancel_senders.hpp"
#include "quillmar_core/errors.hpp"
#include "quillmar_core/library_calls.hpp"
#include "quillmar_core/pool_size.hpp"
#include "quillmar_core/redact.hpp"

namespace quillmar::postgres {
namespace {

// libpq's calls that may take its locks or OpenSSL's, or those of the C library's name lookup, are
// made inside a LibraryCall (quillmar_core/library_calls.hpp); the waits between them are not.
template <class Call>
decltype(auto) in_libpq(Call&& call) {
  LibraryCall inside;
  return call();
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

constexpr const char* kStoreName = "PostgreSQL checkpoint store";

// Whether `result` reports a failure.
bool failed(const pg_result* result) {
  const ExecStatusType status = PQresultStatus(result);
  return status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY;
}

}  // namespace

Result::~Result() { PQclear(result_); }

Result& Result::operator=(Result&& other) noexcept {
  if (this != &other) {
    PQclear(result_);
    result_ = other.result_;
    other.result_ = nullptr;
  }
  return *this;
}

int Result::rows() const noexcept { return result_ != nullptr ? PQntuples(result_) : 0; }

bool Result::is_null(int row, int column) const noexcept { return PQgetisnull(result_, row, column) != 0; }

std::string Result::text(int row, int column) const {
  return std::string(PQgetvalue(result_, row, column), static_cast<std::size_t>(PQgetlength(result_, row, column)));
}

std::int64_t Result::int64(int row, int column) const {
  const char* begin = PQgetvalue(result_, row, column);
  const char* end = begin + PQgetlength(result_, row, column);
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || ptr != end) throw PgError("PostgreSQL returned a value that is not an integer");
  return value;
}

std::int64_t Result::affected() const {
  const char* count = PQcmdTuples(result_);
  std::int64_t value = 0;
  std::from_chars(count, count + std::char_traits<char>::length(count), value);
  return value;
}

Connection::Connection(pg_conn* conn) noexcept : conn_(conn), owner_(getpid()) {}

Connection::~Connection() {
  if (getpid() != owner_) {
    abandon();
    return;
  }
  in_libpq([&] { PQfinish(conn_); });
}

void Connection::abandon() noexcept {
  // PQfinish would send Terminate on the socket the parent still uses.
  if (conn_ != nullptr && PQsocket(conn_) >= 0) close(PQsocket(conn_));
  conn_ = nullptr;
}

bool Connection::broken() const noexcept { return given_up_ || PQstatus(conn_) != CONNECTION_OK; }

int Connection::socket() const noexcept { return conn_ != nullptr ? PQsocket(conn_) : -1; }

bool Connection::consume_input() noexcept {
  if (broken()) return false;
  if (PQisBusy(conn_) != 0) return true;  // a statement's answer, which its caller reads
  in_libpq([&] { return PQconsumeInput(conn_); });
  while (PGnotify* notice = PQnotifies(conn_)) PQfreemem(notice);
  return !broken();
}

namespace {

// libpq's text parameters: NUL-terminated copies (PostgreSQL text cannot hold a NUL byte anyway).
struct TextParams {
  explicit TextParams(const std::vector<Param>& params) {
    owned.reserve(params.size());
    values.reserve(params.size());
    for (const Param& param : params) {
      if (!param) {
        values.push_back(nullptr);
        continue;
      }
      if (param->size() > static_cast<std::size_t>(INT_MAX)) throw PgError("PostgreSQL parameter too long");
      if (param->find('\0') != std::string_view::npos) throw PgError("PostgreSQL text cannot contain a NUL byte");
      owned.emplace_back(*param);
      values.push_back(owned.back().c_str());
    }
  }
  int count() const { return static_cast<int>(values.size()); }
  std::vector<std::string> owned;
  std::vector<const char*> values;
};

}  // namespace

namespace {

void require_answered(bool unanswered) {
  if (unanswered) throw PgError("PostgreSQL connection still awaits the answer of a statement given up");
}

}  // namespace

Result Connection::exec(std::string_view sql, const std::vector<Param>& params) {
  return run_text(sql, params, std::exchange(committing_, false) ? Sends::kCommit : Sends::kWrite);
}

Result Connection::read(std::string_view sql, const std::vector<Param>& params) {
  return run_text(sql, params, Sends::kRead);
}

Result Connection::run_text(std::string_view sql, const std::vector<Param>& params, Sends sends) {
  if (broken()) throw PgConnectionLost("PostgreSQL connection lost");
  require_answered(unanswered_);
  TextParams text(params);
  const std::string statement(sql);
  return committed_after_answer(
      [&] {
        LibraryCall inside;
        return PQsendQueryParams(conn_, statement.c_str(), text.count(), nullptr, text.values.data(), nullptr,
                                 nullptr, 0);
      },
      sends);
}

void Connection::commit() {
  if (broken()) throw PgConnectionLost("PostgreSQL connection lost");
  graph::StoreWaiter waiter(kStoreName, wait_limit_ms_);
  try {
    waiter.check("a transaction");  // still on: else nothing is committed
  } catch (...) {
    give_up();
    throw;
  }
  committing_ = true;
  in_block_ = false;
  exec("COMMIT");
}

void throw_outcome_unknown_after(const PgConnectionLost& lost, std::exception_ptr retry) {
  bool stopped = false;
  std::string why;
  try {
    std::rethrow_exception(retry);
  } catch (const graph::StoreOutcomeUnknown&) {
    throw;
  } catch (const graph::CancelledError&) {
    stopped = true;
    why = "the caller stopped before it ended";
  } catch (const std::exception& error) {
    why = error.what();
  }
  throw graph::StoreOutcomeUnknown(std::string(kStoreName) + ": " + lost.what() +
                                       " after a write's commit was sent, and the write made again failed (" + why +
                                       "): outcome unknown; the thread's next read through this store shows what "
                                       "is stored",
                                   stopped);
}

Result Connection::exec(const PreparedStatement& statement, const std::vector<Param>& params) {
  return run_prepared(statement, params, Sends::kWrite);
}

Result Connection::read(const PreparedStatement& statement, const std::vector<Param>& params) {
  return run_prepared(statement, params, Sends::kRead);
}

template <class Params>
Result Connection::run_prepared(const PreparedStatement& statement, const Params& params, Sends sends) {
  if (broken()) throw PgConnectionLost("PostgreSQL connection lost");
  require_answered(unanswered_);
  // A session that leaves statements unanswered sends each as one message: a Prepare left
  // unanswered would be taken for its statement's answer, and sent again by the next use.
  if (keep_unanswered_) return run_text(statement.sql, params, sends);
  TextParams text(params);
  if (prepared_.count(statement.name) == 0) {
    if (in_libpq([&] { return PQsendPrepare(conn_, statement.name.c_str(), statement.sql.c_str(), text.count(), nullptr); }) == 0)
      check(nullptr);
    check(await_answer());
    prepared_.insert(statement.name);
  }
  return committed_after_answer([&] {
    LibraryCall inside;
    return PQsendQueryPrepared(conn_, statement.name.c_str(), text.count(), text.values.data(), nullptr, nullptr, 0);
  }, sends);
}

// The statement runs in pipeline mode with its Sync held back until its answer has arrived and its
// wait is still on: the server commits the statement's implicit transaction only at the Sync. A
// statement given up before that is never committed, even by a server that reads it later (a backend
// stopped and resumed): it sees the connection closed after it and rolls it back. Once the Sync (or
// a COMMIT) is out, a wait given up or a connection lost leaves the outcome unknown.
// A session that keeps statements unanswered (the claim session, whose advisory locks are not
// transactional) sends each with its Sync, so one answer at a time stays outstanding.
template <class Send>
Result Connection::committed_after_answer(Send send, Sends sends) {
  const bool commits = sends == Sends::kCommit;
  graph::StoreWaiter waiter(kStoreName, wait_limit_ms_);
  if (keep_unanswered_) {
    if (send() == 0) return check(nullptr);
    return check(await_answer(waiter));
  }
  const auto lost = [&](bool commit_sent) {
    given_up_ = true;  // out of step with the server: never used again
    return PgConnectionLost("PostgreSQL connection lost: " + trimmed(error_message()), commit_sent);
  };
  commit_in_flight_ = commits;
  if (in_libpq([&] { return PQenterPipelineMode(conn_) == 0 || send() == 0 || PQsendFlushRequest(conn_) == 0; })) {
    if (PQpipelineStatus(conn_) != PQ_PIPELINE_OFF) give_up();  // in an unknown state
    if (commits) throw lost(true);
    return check(nullptr);
  }
  pg_result* answer = nullptr;
  try {
    answer = await_answer(waiter);
  } catch (...) {
    if (commits) give_up_commit();
    throw;
  }
  // A statement that failed commits nothing; one that succeeded commits at the Sync, which goes out
  // only while its wait is still on.
  const bool commit_sent =
      commits || (sends == Sends::kWrite && !in_block_ && answer != nullptr && !failed(answer));
  try {
    if (commit_sent && !commits) {
      try {
        waiter.check("a statement");
      } catch (...) {
        give_up();
        throw;
      }
    }
    commit_in_flight_ = commit_sent;
    if (in_libpq([&] { return PQpipelineSync(conn_); }) == 0) throw lost(commit_sent);
    pg_result* synced = nullptr;
    try {
      synced = await_sync(waiter);
    } catch (...) {
      if (commit_sent) give_up_commit();
      // A read's answer stands: only the connection, out of step now, is given up.
      if (sends == Sends::kRead && answer != nullptr && !failed(answer)) return check(answer);
      throw;
    }
    const bool in_step = synced != nullptr && PQresultStatus(synced) == PGRES_PIPELINE_SYNC;
    PQclear(synced);
    if (!in_step || in_libpq([&] { return PQexitPipelineMode(conn_); }) == 0) throw lost(commit_sent);
    commit_in_flight_ = false;
  } catch (...) {
    PQclear(answer);
    throw;
  }
  return check(answer);
}

// Once the Sync is sent the server commits, whatever the caller: the wait for its answer still ends
// at the caller's stop and the store's limit, and the outcome is then unknown.
pg_result* Connection::await_sync(graph::StoreWaiter& waiter) {
  const char* what = commit_in_flight_ ? "the commit of a statement" : "a statement";
  const auto flush = [&] { return in_libpq([&] { return PQflush(conn_); }); };
  for (int flushed = flush(); flushed != 0; flushed = flush()) {
    if (flushed < 0) return nullptr;
    wait_socket(POLLIN | POLLOUT, waiter, what);
  }
  while (PQisBusy(conn_) != 0 && PQstatus(conn_) == CONNECTION_OK) wait_socket(POLLIN, waiter, what);
  return in_libpq([&] { return PQgetResult(conn_); });
}

void Connection::give_up_commit() {
  if (!given_up_) give_up();  // as wait_socket does
  bool stopped = true;
  std::string why = "the caller stopped before it came";
  try {
    throw;
  } catch (const graph::StoreWaitTimeout&) {
    stopped = false;
    why = "it did not come within " + std::to_string(wait_limit_ms_) + " ms (the store's wait_timeout_ms)";
  } catch (const graph::CancelledError&) {
  } catch (const std::exception& error) {
    stopped = false;
    why = error.what();
  }
  throw graph::StoreOutcomeUnknown(std::string(kStoreName) + ": a write's commit was sent, but its answer was given "
                                       "up: " + why + "; outcome unknown (the write may have landed; the thread's "
                                       "next read through this store shows what is stored)",
                                   stopped);
}

void Connection::exec_script(std::string_view sql) {
  if (broken()) throw PgConnectionLost("PostgreSQL connection lost");
  require_answered(unanswered_);
  const std::string text(sql);
  if (in_libpq([&] { return PQsendQuery(conn_, text.c_str()); }) == 0) check(nullptr);
  check(await_answer());
}

// The cancel request goes out on a sender thread: the server may not answer it either. A commit in
// flight is not cancelled: the server goes on to its outcome (which the next statement that takes
// the thread's lock sees) as it would were the connection lost.
void Connection::give_up() noexcept {
  given_up_ = true;
  if (!commit_in_flight_) send_cancel_request(conn_);
}

void Connection::wait_socket(short events, graph::StoreWaiter& waiter, const char* what) {
  try {
    // One slice first: a statement made after its caller stopped still gets a prompt answer.
    pollfd wait{PQsocket(conn_), events, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(waiter.slice().count()));
    if (ready > 0) {
      if ((events & POLLIN) != 0 && in_libpq([&] { return PQconsumeInput(conn_); }) == 0)
        return;  // broken: the caller sees it
      return;
    }
    waiter.check(what);
  } catch (...) {
    if (keep_unanswered_) {
      unanswered_ = true;
    } else {
      give_up();
    }
    throw;
  }
}

std::optional<Result> Connection::settle() {
  if (!unanswered_) return std::nullopt;
  unanswered_ = false;
  return Result(await_answer());
}

pg_result* Connection::await_answer() {
  graph::StoreWaiter waiter(kStoreName, wait_limit_ms_);
  return await_answer(waiter);
}

pg_result* Connection::await_answer(graph::StoreWaiter& waiter) {
  const char* what = "a statement";
  // The statement may not all be sent yet (the connection does not block on a full socket).
  const auto flush = [&] { return in_libpq([&] { return PQflush(conn_); }); };
  for (int flushed = flush(); flushed != 0; flushed = flush()) {
    if (flushed < 0) return nullptr;
    wait_socket(POLLIN | POLLOUT, waiter, what);
  }
  pg_result* kept = nullptr;
  for (;;) {
    while (PQisBusy(conn_) != 0) {
      if (PQstatus(conn_) != CONNECTION_OK) break;
      wait_socket(POLLIN, waiter, what);
    }
    pg_result* next = in_libpq([&] { return PQgetResult(conn_); });
    if (next == nullptr) break;
    // The first failure stands for the statement; else its last result.
    if (kept != nullptr && failed(kept)) {
      PQclear(next);
    } else {
      PQclear(kept);
      kept = next;
    }
    if (PQstatus(conn_) != CONNECTION_OK) break;
  }
  return kept;
}

Result Connection::check(pg_result* raw) {
  Result result(raw);
  const ExecStatusType status = raw != nullptr ? PQresultStatus(raw) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY) return result;
  std::string message = trimmed(raw != nullptr ? PQresultErrorMessage(raw) : PQerrorMessage(conn_));
  if (message.empty()) message = trimmed(PQerrorMessage(conn_));
  if (broken()) throw PgConnectionLost("PostgreSQL connection lost: " + message);
  const char* sqlstate = raw != nullptr ? PQresultErrorField(raw, PG_DIAG_SQLSTATE) : nullptr;
  throw PgError("PostgreSQL statement failed: " + message, sqlstate != nullptr ? sqlstate : "");
}

std::string Connection::error_message() const { return PQerrorMessage(conn_); }

void Connection::silence_notices() noexcept {
  PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
}

// Waits as a statement does: a rollback given up gives the connection up, and closing it rolls back.
void Connection::rollback() noexcept {
  in_block_ = false;
  if (broken()) return;
  try {
    exec_script("ROLLBACK");
  } catch (...) {
    given_up_ = true;
  }
}

Pool::Lease::Lease(Pool& pool) : pool_(pool), conn_(pool.acquire()) {}

Pool::Lease::~Lease() { pool_.release(std::move(conn_)); }

Connection& Pool::Lease::connection() {
  if (!conn_) throw PgConnectionLost("PostgreSQL connection lost");
  conn_->set_wait_limit(pool_.wait_limit());
  return *conn_;
}

void Pool::Lease::replace() {
  conn_.reset();
  conn_ = pool_.connect();
  pool_.reconnects_.fetch_add(1);
}

// The tries share the write's one end (its waits all count from when it began), so the pauses
// between them are slices of that wait.
Pool::Retries::Retries(const Pool& pool)
    : waiter_(kStoreName, pool.wait_limit()),
      limit_ms_(pool.wait_limit() > 0 ? pool.wait_limit() : graph::kKeptWorkWaitMs) {}

void Pool::Retries::lost(const PgConnectionLost& lost) {
  if (lost.commit_sent() && !committed_) committed_.emplace(lost);
  last_ = std::current_exception();
  ++tries_;
}

void Pool::Retries::failed() {
  last_ = std::current_exception();
  ++tries_;
}

void Pool::Retries::give_up() {
  try {
    throw;
  } catch (const graph::StoreWaitTimeout&) {
    if (last_) ended();  // the failure that made it try again says more than the wait's end
    if (committed_) throw_outcome_unknown_after(*committed_, std::current_exception());
    throw;
  } catch (...) {
    if (committed_) throw_outcome_unknown_after(*committed_, std::current_exception());
    throw;
  }
}

void Pool::Retries::pause() {
  std::this_thread::sleep_for(waiter_.slice(pause_));
  pause_ = std::min(pause_ * 2, std::chrono::milliseconds(200));
  try {
    waiter_.check("trying again after a lost connection");
  } catch (const graph::StoreWaitTimeout&) {
    ended();
  }
}

void Pool::Retries::ended() {
  PgError told(exception_text(last_) + " (tried " + std::to_string(tries_) + (tries_ == 1 ? " time" : " times") +
               ", until the write's wait of " + std::to_string(limit_ms_) + " ms ended)");
  if (committed_) throw_outcome_unknown_after(*committed_, std::make_exception_ptr(told));
  throw told;
}

Pool::Pool(const std::string& conn_str, std::size_t size, long long wait_limit_ms)
    : conn_str_(conn_str), size_(size), wait_limit_ms_(wait_limit_ms) {
  if (size == 0) throw std::invalid_argument("pool_size must be at least 1");
  check_pool_size(size, "pool_size");
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conn_str.c_str(), &error);
  if (options == nullptr) {
    // libpq's message may quote parts of the string, which can hold the password.
    PQfreemem(error);
    throw PgError("PostgreSQL connection string is not valid");
  }
  for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (option->val == nullptr) continue;
    const std::string_view keyword = option->keyword;
    if (keyword == "password") password_ = option->val;
    // 0 or less: libpq waits without a limit.
    if (keyword == "connect_timeout") connect_timeout_ = std::max(0, std::atoi(option->val));
  }
  PQconninfoFree(options);
  slots_->idle.reserve(size);
  for (std::size_t i = 0; i < size; ++i) slots_->idle.push_back(connect());
}

Pool::~Pool() = default;

void Pool::renew_after_fork(Slots& slots) noexcept {
  const std::uint64_t now = fork_generation();
  if (slots.generation == now) return;
  for (auto& conn : slots.idle) {
    conn->abandon();
    (void)conn.release();  // the parent's: never written to here
  }
  slots.idle.clear();
  slots.missing = 0;
  slots.unopened = size_;
  slots.generation = now;
}

std::unique_ptr<Connection> Pool::connect() const {
  // Later entries win, so the caller's own settings in conn_str override these defaults. The
  // keepalive settings let a statement on a connection whose peer vanished fail instead of
  // waiting for ever.
  const char* keywords[] = {"connect_timeout", "keepalives_idle", "keepalives_interval", "keepalives_count",
                            "tcp_user_timeout", "fallback_application_name", "dbname", nullptr};
  const char* values[] = {"10", "30", "10", "3", "60000", "quillmar", conn_str_.c_str(), nullptr};
  // Connected without blocking, so the wait is bounded as a statement's is; libpq leaves the
  // connect timeout to such a caller.
  auto conn = std::make_unique<Connection>(nullptr);  // made first: a connection started is never lost
  conn->conn_ = in_libpq([&] { return PQconnectStartParams(keywords, values, 1); });
  const auto started = std::chrono::steady_clock::now();
  graph::StoreWaiter waiter(kStoreName, wait_limit());
  PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
  while (conn->conn_ != nullptr && PQstatus(conn->conn_) != CONNECTION_BAD && polling != PGRES_POLLING_OK &&
         polling != PGRES_POLLING_FAILED) {
    const short events = polling == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    for (;;) {
      waiter.check("connecting");
      if (connect_timeout_ > 0 && std::chrono::steady_clock::now() - started >= std::chrono::seconds(connect_timeout_))
        throw PgConnectFailed("PostgreSQL connect failed: the server did not answer within the connect timeout (" +
                      std::to_string(connect_timeout_) + " s)");
      pollfd wait{PQsocket(conn->conn_), events, 0};
      if (::poll(&wait, 1, static_cast<int>(waiter.slice().count())) != 0) break;
    }
    polling = in_libpq([&] { return PQconnectPoll(conn->conn_); });
  }
  if (conn->broken()) {
    // The password may be quoted as part of the connection string or on its own.
    const std::string message = redact_error_text(trimmed(conn->error_message()), {password_});
    throw PgConnectFailed("PostgreSQL connect failed: " + message);
  }
  // Statements are sent without blocking and their answers awaited in bounded slices.
  if (in_libpq([&] { return PQsetnonblocking(conn->conn_, 1); }) != 0) throw PgError("PostgreSQL connect failed: cannot make the connection non-blocking");
  // Server notices (such as "already exists, skipping") would otherwise be printed on stderr.
  conn->silence_notices();
  conn->set_wait_limit(wait_limit());
  return conn;
}

std::unique_ptr<Connection> Pool::acquire() {
  Slots& slots = *slots_;
  graph::StoreWaiter waiter(kStoreName, wait_limit());
  std::unique_lock lock(slots.mutex);
  renew_after_fork(slots);
  const auto free = [&] { return !slots.idle.empty() || slots.missing > 0 || slots.unopened > 0; };
  while (!free()) {
    // The check may run the thread's wait watch, which must not run under the pool's lock.
    lock.unlock();
    waiter.check("waiting for a free connection of the pool");
    lock.lock();
    if (!free()) slots.available.wait_for(lock, waiter.slice());
  }
  if (!slots.idle.empty()) {
    auto conn = std::move(slots.idle.back());
    slots.idle.pop_back();
    return conn;
  }
  std::size_t& empty_slots = slots.unopened > 0 ? slots.unopened : slots.missing;
  const bool replacing = &empty_slots == &slots.missing;
  --empty_slots;
  lock.unlock();
  try {
    auto conn = connect();
    if (replacing) reconnects_.fetch_add(1);
    return conn;
  } catch (...) {
    lock.lock();
    ++empty_slots;
    slots.available.notify_one();
    throw;
  }
}

void Pool::release(std::unique_ptr<Connection> conn) noexcept {
  Slots& slots = *slots_;
  {
    std::lock_guard lock(slots.mutex);
    if (slots.generation != fork_generation()) {  // the parent's connection: never written to here
      if (conn) conn->abandon();
      (void)conn.release();
      return;
    }
    bool kept = false;
    // A connection the server closed (a restart, a terminated backend) is not kept either: its slot
    // connects anew when next needed.
    if (conn && !conn->broken()) {
      try {
        slots.idle.push_back(std::move(conn));
        kept = true;
      } catch (...) {
        // No room to keep it (memory exhausted): it closes below and its slot connects again later.
      }
    }
    if (!kept) ++slots.missing;
  }
  slots.available.notify_one();
}

}  // namespace quillmar::postgres
