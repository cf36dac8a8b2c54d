#include "quillmar_sqlite/sqlite_database.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <filesystem>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_set>
#include <utility>

#include "quillmar_core/utf8.hpp"
#include "quillmar_core/graph/store_wait.hpp"

namespace quillmar::sqlite {
namespace {

constexpr int kBusyTimeoutMs = 10000;

// SQLite's own text for a failure, as valid UTF-8: a damaged file may put any bytes into it (a
// schema text it quotes), and a message that is not UTF-8 reaches Python empty.
std::string sqlite_text(const char* text) { return bounded_utf8(text != nullptr ? text : "", std::string::npos); }

// SQLite running out of memory is memory exhausted like any other allocation failing.
void throw_if_out_of_memory(int code) {
  if ((code & 0xff) == SQLITE_NOMEM) throw std::bad_alloc();
}

// A busy wait that the caller's stop ended (`busy_stopped`, the connection's) fails with that stop,
// not as "database is locked".
void throw_if_busy_stopped(int code, std::exception_ptr* busy_stopped) {
  if ((code & 0xff) != SQLITE_BUSY || busy_stopped == nullptr || !*busy_stopped) return;
  std::rethrow_exception(std::exchange(*busy_stopped, nullptr));
}

[[noreturn]] void fail(sqlite3* db, int code, std::string_view what, std::exception_ptr* busy_stopped) {
  throw_if_out_of_memory(code);
  throw_if_busy_stopped(code, busy_stopped);
  std::string message = "SQLite ";
  message += what;
  message += " failed: ";
  message += sqlite_text(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code));
  throw SqliteError(message, code);
}

// Debian's SQLite treats names beginning with "file:" as URIs; a leading "./" keeps such a name a
// plain file name that refers to the same file.
std::string plain_file_name(const std::string& path) {
  if (path.rfind("file:", 0) == 0) return "./" + path;
  return path;
}

// A database that cannot be opened or written for want of its folder says what is wrong with the
// folder: missing, not a folder, or not writable (WAL keeps two files beside the database, so even an
// existing, writable database needs a writable folder).
void name_a_read_only_folder(const std::string& path, const std::string& name, const SqliteError& error) {
  const int code = error.code() & 0xff;
  if (code != SQLITE_READONLY && code != SQLITE_CANTOPEN) return;
  std::string folder = std::filesystem::path(name).parent_path().string();
  if (folder.empty()) folder = ".";
  const std::string failed = "SQLite open failed: '" + path + "': its folder '" + folder + "' ";
  struct stat found {};
  if (::stat(folder.c_str(), &found) != 0) {
    if (errno == ENOENT) throw SqliteError(failed + "does not exist", error.code());
    if (errno == ENOTDIR) throw SqliteError(failed + "is not a folder (a part of its path is a file)", error.code());
  } else if (!S_ISDIR(found.st_mode)) {
    throw SqliteError(failed + "is not a folder", error.code());
  }
  if (::access(folder.c_str(), W_OK) == 0) return;
  throw SqliteError(failed + "is not writable, and a database in WAL mode needs a writable folder for its -wal and "
                             "-shm files",
                    error.code());
}

// Each name of a file gets its own -wal (and -claims) file, so SQLite takes two names of one file
// for two databases: a commit in one name's log is never seen through the other, and a checkpoint
// of either log overwrites pages the other wrote.
[[noreturn]] void refuse_hard_links(const std::string& path, nlink_t links) {
  throw SqliteError("SQLite open failed: '" + path + "' has " + std::to_string(links) +
                        " hard links; each name of a database file gets its own -wal and -claims files, so two "
                        "names are two databases to SQLite and lose each other's writes: reach the database by one "
                        "name only (remove the other links)",
                    SQLITE_CANTOPEN);
}

// The databases open in this process whose connections a forked child closes. Never destroyed:
// databases may close around static destruction. A fork holds the mutex.
struct OpenDatabases {
  std::mutex mutex;
  std::unordered_set<Database*> all;
};

OpenDatabases& open_databases() {
  static OpenDatabases* const made = new OpenDatabases();
  return *made;
}

// SQLite's static mutexes that SQLite itself takes, in the order it nests them, outermost first
// (opening a shared-cache btree holds OPEN while the random generator, under PRNG, looks up the
// default file system under MAIN; the file system, the page cache and everything else allocate
// under MEM). A fork takes them in this order, so no other thread (the engine's or any other
// code's) is inside one of them when it is made.
constexpr int kStaticMutexes[] = {SQLITE_MUTEX_STATIC_OPEN, SQLITE_MUTEX_STATIC_PRNG, SQLITE_MUTEX_STATIC_MAIN,
                                  SQLITE_MUTEX_STATIC_VFS1, SQLITE_MUTEX_STATIC_LRU,  SQLITE_MUTEX_STATIC_PMEM,
                                  SQLITE_MUTEX_STATIC_MEM};

void take_sqlite_for_fork() noexcept {
  open_databases().mutex.lock();
  for (int id : kStaticMutexes) sqlite3_mutex_enter(sqlite3_mutex_alloc(id));
}

void release_static_mutexes() noexcept {
  for (auto it = std::rbegin(kStaticMutexes); it != std::rend(kStaticMutexes); ++it)
    sqlite3_mutex_leave(sqlite3_mutex_alloc(*it));
}

void release_sqlite_in_parent() noexcept {
  release_static_mutexes();
  open_databases().mutex.unlock();
}

void release_sqlite_in_child() noexcept;

// SQLite is set up once the library is loaded, so that no fork ever comes while it sets itself up
// (its set-up mutex would stay taken in the child).
const bool kForkReady = [] {
  sqlite3_initialize();
  add_fork_quiescer(ForkQuiescer{&take_sqlite_for_fork, &release_sqlite_in_parent, &release_sqlite_in_child});
  return true;
}();

}  // namespace

void close_inherited_databases() noexcept {
  for (Database* database : open_databases().all) database->close_in_child();
}

namespace {

void release_sqlite_in_child() noexcept {
  release_static_mutexes();
  close_inherited_databases();
  open_databases().mutex.unlock();
}

[[noreturn]] void refuse_in_child() {
  throw SqliteError(
      "SQLite database opened before this process was forked: its connection belongs to the parent process; "
      "open the store again in this process",
      SQLITE_MISUSE);
}

}  // namespace

Statement::Statement(sqlite3* db, std::string_view sql, std::exception_ptr* busy_stopped)
    : db_(db), busy_stopped_(busy_stopped) {
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) throw SqliteError("SQLite statement too long", SQLITE_TOOBIG);
  LibraryCall call;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  if (rc != SQLITE_OK) fail(db_, rc, "prepare", busy_stopped_);
}

Statement::~Statement() {
  LibraryCall call;
  sqlite3_finalize(stmt_);
}

Statement& Statement::bind(int index, std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT_MAX)) throw SqliteError("SQLite value too long", SQLITE_TOOBIG);
  LibraryCall call;
  int rc = sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) fail(db_, rc, "bind", busy_stopped_);
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  LibraryCall call;
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) fail(db_, rc, "bind", busy_stopped_);
  return *this;
}

Statement& Statement::bind_null(int index) {
  LibraryCall call;
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) fail(db_, rc, "bind", busy_stopped_);
  return *this;
}

bool Statement::step() {
  LibraryCall call;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(db_, rc, "statement", busy_stopped_);
}

void Statement::run() {
  while (step()) {
  }
  reset();
}

void Statement::reset() noexcept {
  LibraryCall call;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::string Statement::column_text(int column) const {
  LibraryCall call;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (text == nullptr) return {};
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::int64_t Statement::column_int64(int column) const {
  LibraryCall call;
  return sqlite3_column_int64(stmt_, column);
}

bool Statement::column_is_integer(int column) const {
  LibraryCall call;
  return sqlite3_column_type(stmt_, column) == SQLITE_INTEGER;
}

bool Statement::column_is_null(int column) const {
  LibraryCall call;
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

Database::Database(const std::string& path, Durability durability)
    : ephemeral_(path.empty() || path == ":memory:"), path_(path) {
  if (path.find('\0') != std::string::npos) throw SqliteError("SQLite open failed: path contains a NUL byte", SQLITE_CANTOPEN);
  const std::string name = plain_file_name(path);
  // SQLite would open a device or a folder and fail later, leaving a journal file beside it.
  if (struct stat found {}; !ephemeral_ && ::stat(name.c_str(), &found) == 0) {
    if (!S_ISREG(found.st_mode)) throw SqliteError("SQLite open failed: '" + path + "' is not a regular file", SQLITE_CANTOPEN);
    if (found.st_nlink > 1) refuse_hard_links(path, found.st_nlink);
  }
  // Listed before it opens: a child forked from here on closes whatever of it is open.
  if (closes_in_child()) {
    std::lock_guard lock(open_databases().mutex);
    open_databases().all.insert(this);
  }
  try {
    open(name, durability);
  } catch (...) {
    forget();
    throw;
  }
}

bool Database::closes_in_child() const noexcept { return path_ != ":memory:"; }

void Database::forget() noexcept {
  if (!closes_in_child()) return;
  std::lock_guard lock(open_databases().mutex);
  open_databases().all.erase(this);
}

void Database::open(const std::string& name, Durability durability) {
  {
    LibraryCall call;
    const int rc = sqlite3_open_v2(name.c_str(), &db_,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      SqliteError error(
          "SQLite open failed: " + sqlite_text(db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc)), rc);
      sqlite3_close_v2(db_);
      db_ = nullptr;
      name_a_read_only_folder(path_, name, error);
      throw error;
    }
  }
  try {
    {
      LibraryCall call;
      sqlite3_extended_result_codes(db_, 1);
      sqlite3_busy_handler(db_, &Database::on_busy, this);
    }
    // Reading the journal mode touches the file, so a path that is not a database fails here.
    if (const std::string mode = journal_mode(); mode != "memory" && mode != "wal") switch_to_wal();
    exec(durability == Durability::Full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
    if (!ephemeral_) remember_file();
  } catch (...) {
    {
      LibraryCall call;
      statements_.clear();
      sqlite3_close_v2(db_);
      db_ = nullptr;
    }
    try {
      throw;
    } catch (const SqliteError& error) {
      if (!ephemeral_) name_a_read_only_folder(path_, name, error);
      throw;
    }
  }
}

sqlite3* Database::handle() const {
  if (db_ == nullptr) refuse_in_child();
  return db_;
}

// A statement may be in the middle of a step that waits in the busy handler: SQLite gave up every
// lock of the transaction it tries to begin before calling the handler, so it is finalized and the
// connection closed as any other. Leaving such a connection open would leave SQLite's count of the
// parent's locks behind for every connection the child opens to the file.
void Database::close_in_child() noexcept {
  if (db_ == nullptr) return;
  statements_.clear();
  sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

// The file at the full path SQLite resolved (symbolic links followed, as SQLite follows them).
void Database::remember_file() {
  {
    LibraryCall call;
    file_name_ = sqlite3_db_filename(db_, "main");
  }
  struct stat found {};
  if (::stat(file_name_.c_str(), &found) != 0)
    throw SqliteError("SQLite open failed: '" + path_ + "' vanished while it was opened", SQLITE_CANTOPEN);
  if (found.st_nlink > 1) refuse_hard_links(path_, found.st_nlink);
  device_ = static_cast<std::uint64_t>(found.st_dev);
  inode_ = static_cast<std::uint64_t>(found.st_ino);
}

void Database::require_same_file() const {
  if (ephemeral_) return;
  struct stat found {};
  if (::stat(file_name_.c_str(), &found) == 0 && static_cast<std::uint64_t>(found.st_dev) == device_ &&
      static_cast<std::uint64_t>(found.st_ino) == inode_)
    return;
  throw SqliteError("SQLite write refused: '" + path_ +
                        "' no longer names the database file this store opened (it was moved, removed or "
                        "replaced); nothing was written",
                    SQLITE_READONLY_DBMOVED);
}

Database::~Database() {
  {
    LibraryCall call;
    statements_.clear();
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  forget();
}

void Database::exec(std::string_view sql) {
  std::string text(sql);
  LibraryCall call;
  char* error = nullptr;
  int rc = sqlite3_exec(handle(), text.c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    if ((rc & 0xff) == SQLITE_NOMEM || ((rc & 0xff) == SQLITE_BUSY && busy_stopped_)) {
      sqlite3_free(error);
      throw_if_out_of_memory(rc);
      throw_if_busy_stopped(rc, &busy_stopped_);
    }
    std::string message = "SQLite statement failed: " + sqlite_text(error != nullptr ? error : sqlite3_errstr(rc));
    sqlite3_free(error);
    throw SqliteError(message, rc);
  }
}

StatementLease Database::prepare(std::string_view sql) {
  auto it = statements_.find(std::string(sql));
  if (it == statements_.end()) {
    it = statements_.emplace(std::string(sql), std::make_unique<Statement>(handle(), sql, &busy_stopped_)).first;
  }
  return StatementLease(*it->second);
}

int Database::on_busy(void* self, int count) noexcept {
  // The wait is ours, not SQLite's: a fork may come meanwhile (and the wait runs the thread's wait
  // watch, which may take the host's lock).
  LibraryCallPause paused;
  return static_cast<Database*>(self)->wait_while_busy(count);
}

int Database::wait_while_busy(int count) noexcept {
  try {
    if (count == 0) {
      busy_stopped_ = nullptr;
      busy_wait_.emplace("SQLite database", busy_limit_ms_.load());
    }
    if (!busy_wait_) return 0;
    graph::StoreWaiter& waiter = *busy_wait_;
    // One slice first: a statement made after its caller stopped still gets a file soon free.
    if (count > 0) {
      try {
        waiter.check("the wait for the database file");
      } catch (const graph::StoreWaitTimeout&) {
        return 0;  // SQLite reports the file busy ("database is locked"), as after a busy timeout
      }
    }
    std::this_thread::sleep_for(waiter.slice(std::chrono::milliseconds(5)));
    return 1;
  } catch (...) {
    busy_stopped_ = std::current_exception();
    return 0;
  }
}

// Switching a new file to WAL while other processes open it too can report SQLITE_BUSY at once,
// without waiting in the busy handler; the switch is tried again within the busy timeout.
void Database::switch_to_wal() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    try {
      exec("PRAGMA journal_mode=WAL");
      return;
    } catch (const SqliteError& error) {
      if ((error.code() & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string Database::journal_mode() {
  Statement statement(handle(), "PRAGMA journal_mode");
  std::string mode = statement.step() ? statement.column_text(0) : std::string();
  return mode;
}

void Database::rollback() noexcept {
  LibraryCall call;
  if (db_ != nullptr && sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace quillmar::sqlite
