#include "quillmar_postgres/pg_pool.hpp"

#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <climits>

#include "quillmar_core/pool_size.hpp"
#include "quillmar_core/redact.hpp"

namespace quillmar::postgres {
namespace {

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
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
  PQfinish(conn_);
}

void Connection::abandon() noexcept {
  // PQfinish would send Terminate on the socket the parent still uses.
  if (conn_ != nullptr && PQsocket(conn_) >= 0) close(PQsocket(conn_));
  conn_ = nullptr;
}

bool Connection::broken() const noexcept { return PQstatus(conn_) != CONNECTION_OK; }

int Connection::socket() const noexcept { return conn_ != nullptr ? PQsocket(conn_) : -1; }

bool Connection::consume_input() noexcept {
  if (broken()) return false;
  PQconsumeInput(conn_);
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

Result Connection::exec(std::string_view sql, const std::vector<Param>& params) {
  if (broken()) throw PgConnectionLost("PostgreSQL connection lost");
  TextParams text(params);
  return check(PQexecParams(conn_, std::string(sql).c_str(), text.count(), nullptr, text.values.data(), nullptr,
                            nullptr, 0));
}

Result Connection::exec(const PreparedStatement& statement, const std::vector<Param>& params) {
  if (broken()) throw PgConnectionLost("PostgreSQL connection lost");
  TextParams text(params);
  if (prepared_.count(statement.name) == 0) {
    check(PQprepare(conn_, statement.name.c_str(), statement.sql.c_str(), text.count(), nullptr));
    prepared_.insert(statement.name);
  }
  return check(PQexecPrepared(conn_, statement.name.c_str(), text.count(), text.values.data(), nullptr, nullptr, 0));
}

void Connection::exec_script(std::string_view sql) {
  if (broken()) throw PgConnectionLost("PostgreSQL connection lost");
  check(PQexec(conn_, std::string(sql).c_str()));
}

Result Connection::check(pg_result* raw) {
  Result result(raw);
  const ExecStatusType status = raw != nullptr ? PQresultStatus(raw) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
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

void Connection::rollback() noexcept {
  if (broken()) return;
  PQclear(PQexec(conn_, "ROLLBACK"));
}

Pool::Lease::Lease(Pool& pool) : pool_(pool), conn_(pool.acquire()) {}

Pool::Lease::~Lease() { pool_.release(std::move(conn_)); }

Connection& Pool::Lease::connection() {
  if (!conn_) throw PgConnectionLost("PostgreSQL connection lost");
  return *conn_;
}

void Pool::Lease::replace() {
  conn_.reset();
  conn_ = pool_.connect();
  pool_.reconnects_.fetch_add(1);
}

Pool::Pool(const std::string& conn_str, std::size_t size) : conn_str_(conn_str), size_(size) {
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
  after_fork_.emplace([this] {
    auto fresh = std::make_unique<Slots>();
    fresh->unopened = size_;
    for (auto& conn : slots_->idle) conn->abandon();
    (void)slots_.release();  // with the parent's connections, leased or idle
    slots_ = std::move(fresh);
  });
}

Pool::~Pool() { after_fork_.reset(); }

std::unique_ptr<Connection> Pool::connect() const {
  // Later entries win, so the caller's own settings in conn_str override these defaults. The
  // keepalive settings let a statement on a connection whose peer vanished fail instead of
  // waiting for ever.
  const char* keywords[] = {"connect_timeout", "keepalives_idle", "keepalives_interval", "keepalives_count",
                            "tcp_user_timeout", "fallback_application_name", "dbname", nullptr};
  const char* values[] = {"10", "30", "10", "3", "60000", "quillmar", conn_str_.c_str(), nullptr};
  auto conn = std::make_unique<Connection>(PQconnectdbParams(keywords, values, 1));
  if (conn->broken()) {
    // The password may be quoted as part of the connection string or on its own.
    const std::string message = redact_error_text(trimmed(conn->error_message()), {password_});
    throw PgError("PostgreSQL connect failed: " + message);
  }
  // Server notices (such as "already exists, skipping") would otherwise be printed on stderr.
  conn->silence_notices();
  return conn;
}

std::unique_ptr<Connection> Pool::acquire() {
  Slots& slots = *slots_;
  std::unique_lock lock(slots.mutex);
  slots.available.wait(lock, [&] { return !slots.idle.empty() || slots.missing > 0 || slots.unopened > 0; });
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
    bool kept = false;
    if (conn) {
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
