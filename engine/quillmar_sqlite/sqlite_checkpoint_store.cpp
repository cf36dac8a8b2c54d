#include "quillmar_sqlite/sqlite_checkpoint_store.hpp"

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "quillmar_core/after_fork.hpp"
#include "quillmar_core/canonical.hpp"
#include "quillmar_core/graph/checkpoint_rows.hpp"
#include "quillmar_core/graph/store_wait.hpp"
#include "quillmar_core/fork_gate.hpp"
#include "quillmar_sqlite/sqlite_database.hpp"
#include "quillmar_sqlite/sqlite_migrations.hpp"

namespace quillmar::sqlite {

// The thread claims of one store object: a write lock on one byte per claimed thread, taken with
// F_OFD_SETLK on the store's own descriptor of the claims file. Open-file-description locks belong
// to that descriptor, not to the process, so two store objects in one process exclude each other;
// and closing the descriptor never touches SQLite's own (process-wide) locks on the database file,
// which a descriptor of the database file itself would drop when closed. A forked child shares the
// parent's open file description, and with it the parent's locks: it holds no claim and opens the
// file again for its own.
// A claims file removed or replaced while claims are held no longer excludes anyone: the next claim
// notices that the path names another file, opens that one and takes the held claims again there;
// a claim someone else took meanwhile is lost, and fenced writes under it fail.
class ClaimFile {
 public:
  ClaimFile(std::string path, mode_t mode) : path_(std::move(path)), mode_(mode) {}
  ~ClaimFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  ClaimFile(const ClaimFile&) = delete;
  ClaimFile& operator=(const ClaimFile&) = delete;

  void claim(std::uint64_t key, const std::string& thread_id) {
    std::lock_guard lock(mutex_);
    renew_after_fork();
    open_current();
    // Two threads of this store whose keys collide share the byte; it is unlocked after both.
    int& holders = held_[key];
    if (holders == 0 && !set_lock(F_WRLCK, key)) {
      held_.erase(key);
      throw graph::ThreadBusyError(thread_id);
    }
    ++holders;
  }

  // Whether the claim on `key` still stands: it was not lost when a replaced file was noticed.
  bool holds(std::uint64_t key) {
    std::lock_guard lock(mutex_);
    renew_after_fork();
    return held_.count(key) != 0 && lost_.count(key) == 0;
  }

  void release(std::uint64_t key) noexcept {
    std::lock_guard lock(mutex_);
    renew_after_fork();
    auto found = held_.find(key);
    if (found == held_.end() || --found->second > 0) return;
    held_.erase(found);
    if (lost_.erase(key) != 0) return;
    try {
      set_lock(F_UNLCK, key);
    } catch (...) {
      // Unlocking a lock this descriptor holds does not fail; should it, closing the file frees it.
    }
  }

 private:
  // Opens the file at the path unless it is the one open; claims held on a replaced file are taken
  // again on the new one, and those another holder has taken meanwhile are lost.
  void open_current() {
    struct stat at_path {};
    if (fd_ >= 0 && ::stat(path_.c_str(), &at_path) == 0 && at_path.st_dev == device_ && at_path.st_ino == inode_)
      return;
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode_);
    if (fd < 0) fail("open");
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) {
      ::close(fd);
      fail("inspect");
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    device_ = opened.st_dev;
    inode_ = opened.st_ino;
    for (const auto& [key, holders] : held_)
      if (lost_.count(key) == 0 && !set_lock(F_WRLCK, key)) lost_.insert(key);
  }

  // Whether the lock was set; false when another open file description holds the byte.
  bool set_lock(short type, std::uint64_t key) {
    struct flock region {};
    region.l_type = type;
    region.l_whence = SEEK_SET;
    region.l_start = static_cast<off_t>(key >> 2);  // 62 bits: every byte lies within off_t
    region.l_len = 1;
    while (::fcntl(fd_, F_OFD_SETLK, &region) != 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EACCES) return false;
      fail("lock");
    }
    return true;
  }

  [[noreturn]] void fail(const char* what) const {
    throw std::runtime_error(std::string("SQLite thread claim: cannot ") + what + " '" + path_ + "': " +
                             std::strerror(errno));
  }

  // In a forked child, on the first use there: the parent's descriptor (whose locks are the
  // parent's) and claims are left to it; the child opens the file again for its own. Needs mutex_.
  void renew_after_fork() {
    const std::uint64_t now = fork_generation();
    if (generation_ == now) return;
    if (fd_ >= 0) ::close(fd_);  // the child's copy only: the parent's locks stay the parent's
    fd_ = -1;
    held_.clear();
    lost_.clear();
    generation_ = now;
  }

  ForkSafeMutex mutex_;  // guarded inside the fork gate: a child finds what it guards whole
  std::uint64_t generation_ = fork_generation();
  const std::string path_;
  const mode_t mode_;
  int fd_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::unordered_map<std::uint64_t, int> held_;
  std::unordered_set<std::uint64_t> lost_;  // held here, but taken by another holder since
};

}  // namespace quillmar::sqlite

namespace quillmar::graph {
namespace {

using sqlite::Database;

class ClaimFileLease : public ThreadLease {
 public:
  ClaimFileLease(std::shared_ptr<sqlite::ClaimFile> file, std::uint64_t key) : file_(std::move(file)), key_(key) {}
  ~ClaimFileLease() override { file_->release(key_); }
  bool held() const override { return file_->holds(key_); }

 private:
  std::shared_ptr<sqlite::ClaimFile> file_;
  std::uint64_t key_;
};

// Schema versions in order; each entry brings the database from the version before it.
constexpr const char* kMigrations[] = {
    R"(
CREATE TABLE quillmar_checkpoints (
  seq INTEGER PRIMARY KEY,
  thread_id TEXT NOT NULL,
  checkpoint_id TEXT NOT NULL,
  parent_id TEXT NOT NULL,
  step INTEGER NOT NULL,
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
  idx INTEGER PRIMARY KEY,
  thread_id TEXT NOT NULL,
  parent_checkpoint_id TEXT NOT NULL,
  task_id TEXT NOT NULL,
  body TEXT NOT NULL,
  UNIQUE (thread_id, parent_checkpoint_id, task_id)
);
)",
    // Fenced writes change no table: the version marks a database written by stores that fence
    // their writes, so that builds writing without the fence (which know version 1 only) refuse it
    // instead of writing around the fence.
    "-- fenced writes",
    // List values stored as segments change no table either: rows name a list's segments, which
    // builds that know version 2 only would read as damaged.
    "-- segmented lists",
};

// Checkpoint rows of a thread or with an id, newest first; ?2 is the limit (-1: none).
constexpr const char* kSelectByThread =
    "SELECT thread_id, checkpoint_id, parent_id, step, body, channels FROM quillmar_checkpoints "
    "WHERE thread_id = ?1 ORDER BY seq DESC LIMIT ?2";
constexpr const char* kSelectNewest =
    "SELECT thread_id, checkpoint_id, parent_id, step, body, channels, seq FROM quillmar_checkpoints "
    "WHERE thread_id = ?1 ORDER BY seq DESC LIMIT 1";
constexpr const char* kSelectById =
    "SELECT thread_id, checkpoint_id, parent_id, step, body, channels FROM quillmar_checkpoints "
    "WHERE checkpoint_id = ?1 ORDER BY seq DESC LIMIT ?2";

constexpr std::string_view kStoreName = "SQLite checkpoint store";

// The row `rows` stands on (in the column order of kSelectByThread).
StoredCheckpointRow row_of(sqlite::Statement& rows) {
  return StoredCheckpointRow{
      rows.column_text(0), rows.column_text(1), rows.column_text(2),
      rows.column_is_integer(3) ? std::optional<std::int64_t>(rows.column_int64(3)) : std::nullopt,
      rows.column_text(4), rows.column_text(5)};
}

// Fetches the blobs of thread `thread_id` that a row names.
FetchBlobs blob_fetcher(Database& db, const std::string& thread_id) {
  return [&db, thread_id](const std::vector<std::string>& digests, ChannelBlobs& blobs) {
    auto query = db.prepare(
        "SELECT digest, value FROM quillmar_checkpoint_blobs "
        "WHERE thread_id = ?1 AND digest IN (SELECT value FROM json_each(?2))");
    query->bind(1, thread_id).bind(2, json(digests).dump());
    while (query->step()) blobs.add(query->column_text(0), query->column_text(1));
  };
}

// Reads checkpoint rows (in the column order of kSelectByThread), selected for `query`, and their
// blobs; with `lists_apart`, the checkpoints share their lists (Checkpoint::lists_apart). Runs
// inside a transaction.
std::vector<Checkpoint> read_checkpoints(Database& db, sqlite::Statement& rows, const CheckpointQuery& query,
                                         bool lists_apart) {
  std::vector<StoredCheckpointRow> found;
  while (rows.step()) found.push_back(row_of(rows));
  std::vector<Checkpoint> checkpoints;
  checkpoints.reserve(found.size());
  std::unordered_map<std::string, ChannelBlobs> blobs_of_thread;
  for (auto& row : found) {
    const std::string thread_id = row.thread_id;
    checkpoints.push_back(read_checkpoint_row(kStoreName, query, std::move(row), blobs_of_thread[thread_id],
                                              blob_fetcher(db, thread_id), lists_apart));
  }
  return checkpoints;
}

// Whether `row` (at insert sequence `seq`) is the checkpoint `kept` holds: the same row, unchanged, and
// each value it names still stored as it was (its text hashes to its digest). The values are fetched
// into `blobs`, for a read of the row that follows when it is not.
bool holds_row(const NewestCheckpoint& kept, const StoredCheckpointRow& row, std::int64_t seq, ChannelBlobs& blobs,
               const FetchBlobs& fetch) {
  if (seq != kept.seq || row.step != kept.checkpoint.step || row.id != kept.checkpoint.id ||
      row.parent_id != kept.checkpoint.parent_id || row.channels != kept.channels || row.body != kept.body)
    return false;
  const std::vector<std::string> digests = named_digests(row.channels);
  fetch(digests, blobs);
  for (const auto& digest : digests) {
    try {
      if (!blobs.checked(digest)) return false;
    } catch (const std::runtime_error&) {
      return false;
    }
  }
  return true;
}

}  // namespace

SqliteCheckpointStore::SqliteCheckpointStore(const std::string& db_path)
    : db_(std::make_unique<sqlite::Database>(db_path)) {
  sqlite::apply_migrations(*db_, "quillmar_migrations", kMigrations, "checkpoint");
  if (!db_->ephemeral()) {
    // The full path SQLite resolved, so every process finds the same claims file; it takes the
    // database file's permissions, so whoever may write the database may claim its threads.
    const std::string path = sqlite3_db_filename(db_->handle(), "main");
    struct stat database {};
    const mode_t mode = ::stat(path.c_str(), &database) == 0 ? (database.st_mode & 0777) : 0644;
    claims_ = std::make_shared<sqlite::ClaimFile>(path + "-claims", mode);
  }
}

SqliteCheckpointStore::~SqliteCheckpointStore() = default;

// Another thread's operation may be in a busy wait: this one waits for it no longer than its own
// bound allows.
std::unique_lock<std::timed_mutex> SqliteCheckpointStore::lock_store() {
  std::unique_lock lock(mutex_, std::defer_lock);
  StoreWaiter waiter(std::string(kStoreName), db_->busy_limit());
  while (!lock.try_lock_for(waiter.slice())) waiter.check("the wait for another operation of this store");
  return lock;
}

long long SqliteCheckpointStore::wait_timeout_ms() const { return db_->busy_limit(); }

void SqliteCheckpointStore::set_wait_timeout_ms(long long timeout_ms) {
  if (timeout_ms < 0) throw std::invalid_argument("wait_timeout_ms must be 0 (no limit) or more");
  db_->set_busy_limit(timeout_ms);
}

std::int64_t SqliteCheckpointStore::data_version() {
  auto query = db_->prepare("PRAGMA data_version");
  return query->step() ? query->column_int64(0) : -1;
}

std::string SqliteCheckpointStore::name() const { return std::string(kStoreName); }

void SqliteCheckpointStore::save(const Checkpoint& checkpoint) { write_checkpoint(checkpoint, nullptr); }

void SqliteCheckpointStore::save_fenced(const Checkpoint& checkpoint, WriteFence& fence) {
  write_checkpoint(checkpoint, &fence);
  fence.head = checkpoint.id;
}

// SQLite lets one writer at a time into the file (BEGIN IMMEDIATE): a fence read inside the write
// transaction holds until it commits.
void SqliteCheckpointStore::check_fence(const std::string& thread_id, const WriteFence& fence) {
  if (fence.lease && !fence.lease->held()) throw ThreadChangedError(thread_id);
  auto newest = db_->prepare(
      "SELECT checkpoint_id FROM quillmar_checkpoints WHERE thread_id = ?1 ORDER BY seq DESC LIMIT 1");
  newest->bind(1, thread_id);
  const std::string head = newest->step() ? newest->column_text(0) : std::string();
  if (head != fence.head) throw ThreadChangedError(thread_id);
}

void SqliteCheckpointStore::write_checkpoint(const Checkpoint& checkpoint, const WriteFence* fence) {
  const auto previous = lists_to_extend(checkpoint, newest_, *this);
  CheckpointRow row = encode_checkpoint(checkpoint, previous.get());
  auto lock = lock_store();
  std::optional<std::int64_t> inserted;  // the seq of the row, when the checkpoint became its thread's newest
  std::int64_t version = 0;
  bool moved = false;
  try {
    db_->write_transaction([&] {
      if (fence) check_fence(checkpoint.thread_id, *fence);
      if (!row.reused.empty()) {
        // The segments taken over from an earlier checkpoint are gone when the thread was deleted
        // since: the lists are then written whole.
        for (const auto& digest : row.reused) {
          auto held = db_->prepare("SELECT 1 FROM quillmar_checkpoint_blobs WHERE thread_id = ?1 AND digest = ?2");
          held->bind(1, checkpoint.thread_id).bind(2, digest);
          if (!held->step()) {
            row = encode_checkpoint(checkpoint);
            break;
          }
        }
      }
      {
        // Checkpoint ids are unique in the store: saving one under another thread moves it.
        auto moving = db_->prepare("DELETE FROM quillmar_checkpoints WHERE checkpoint_id = ?1 AND thread_id <> ?2");
        moving->bind(1, checkpoint.id).bind(2, checkpoint.thread_id);
        moving->run();
        moved = sqlite3_changes(db_->handle()) > 0;
      }
      for (const auto& blob : row.blobs) {
        auto insert = db_->prepare(
            "INSERT INTO quillmar_checkpoint_blobs (thread_id, digest, value) VALUES (?1, ?2, ?3) "
            "ON CONFLICT (thread_id, digest) DO NOTHING");
        insert->bind(1, checkpoint.thread_id).bind(2, blob.digest).bind(3, blob.value);
        insert->run();
      }
      auto upsert = db_->prepare(
          "INSERT INTO quillmar_checkpoints (thread_id, checkpoint_id, parent_id, step, body, channels) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
          "ON CONFLICT (thread_id, checkpoint_id) DO UPDATE SET parent_id = excluded.parent_id, "
          "step = excluded.step, body = excluded.body, channels = excluded.channels");
      upsert->bind(1, checkpoint.thread_id)
          .bind(2, checkpoint.id)
          .bind(3, checkpoint.parent_id)
          .bind(4, checkpoint.step)
          .bind(5, row.body)
          .bind(6, row.channels);
      // A new row takes the highest seq (its row id); an update of an existing one keeps its place in
      // the order. Only an insert sets the last row id, which starts from 0 (no row) here.
      sqlite3_set_last_insert_rowid(db_->handle(), 0);
      upsert->run();
      if (const auto seq = sqlite3_last_insert_rowid(db_->handle()); seq != 0) inserted = seq;
      version = data_version();
    });
  } catch (...) {
    newest_.erase(checkpoint.thread_id);  // another writer may have changed the thread
    throw;
  }
  checkpoint.stored_lists = row.segments;
  // The thread the id moved from may have had it as its newest.
  if (moved) newest_.clear();
  if (!inserted) {
    newest_.erase(checkpoint.thread_id);  // its entry may be of the checkpoint replaced
    return;
  }
  newest_.keep(checkpoint.thread_id, [&] {
    auto entry = NewestCheckpoint::of_saved(checkpoint, std::move(row.segments));
    entry->seq = *inserted;
    entry->channels = std::move(row.channels);
    entry->body = std::move(row.body);
    entry->stamp = version;
    return entry;
  });
}

std::vector<Checkpoint> SqliteCheckpointStore::select_checkpoints(const char* sql, const std::string& key, int limit,
                                                                  bool lists_apart) {
  const CheckpointQuery query = sql == kSelectById ? CheckpointQuery{{}, key} : CheckpointQuery{key, {}};
  auto lock = lock_store();
  return db_->read_transaction([&] {
    auto rows = db_->prepare(sql);
    rows->bind(1, key).bind(2, static_cast<std::int64_t>(limit > 0 ? limit : -1));
    return read_checkpoints(*db_, *rows, query, lists_apart);
  });
}

std::optional<Checkpoint> SqliteCheckpointStore::load_latest(const std::string& thread_id) {
  std::shared_ptr<const NewestCheckpoint> kept;
  {
    auto lock = lock_store();
    kept = newest_.find(thread_id);
    // Read before the row: a commit in between leaves the entry to be checked again.
    const std::int64_t version = data_version();
    if (!kept || kept->stamp.load() != version) {
      std::optional<Checkpoint> read;
      const bool current = db_->read_transaction([&] {
        auto rows = db_->prepare(kSelectNewest);
        rows->bind(1, thread_id);
        if (!rows->step()) return false;
        StoredCheckpointRow row = row_of(*rows);
        const std::int64_t seq = rows->column_int64(6);
        // Another connection has written since the entry was known current: it still stands while the
        // thread's newest row and its values are as kept (checked without parsing them).
        ChannelBlobs blobs;
        const FetchBlobs fetch = blob_fetcher(*db_, thread_id);
        if (kept && holds_row(*kept, row, seq, blobs, fetch)) return true;
        std::string channels = row.channels;
        std::string body = row.body;
        read = read_checkpoint_row(kStoreName, {thread_id, {}}, std::move(row), blobs, fetch);
        newest_.keep(thread_id, [&] {
          auto entry = NewestCheckpoint::of_read(*read);
          entry->seq = seq;
          entry->channels = std::move(channels);
          entry->body = std::move(body);
          entry->stamp = version;
          return entry;
        });
        return false;
      });
      if (current) {
        kept->stamp = version;
      } else {
        if (!read) newest_.erase(thread_id);
        return read;
      }
    }
  }
  return kept->whole();  // a copy, made without holding the store
}

std::optional<Checkpoint> SqliteCheckpointStore::load_by_id(const std::string& checkpoint_id) {
  auto found = select_checkpoints(kSelectById, checkpoint_id, 1);
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

std::vector<Checkpoint> SqliteCheckpointStore::list(const std::string& thread_id, int limit) {
  return select_checkpoints(kSelectByThread, thread_id, limit, true);
}

void SqliteCheckpointStore::delete_thread(const std::string& thread_id) {
  auto lock = lock_store();
  newest_.erase(thread_id);
  db_->write_transaction([&] {
    for (const char* sql : {"DELETE FROM quillmar_checkpoints WHERE thread_id = ?1",
                            "DELETE FROM quillmar_checkpoint_blobs WHERE thread_id = ?1",
                            "DELETE FROM quillmar_checkpoint_writes WHERE thread_id = ?1"}) {
      auto statement = db_->prepare(sql);
      statement->bind(1, thread_id);
      statement->run();
    }
  });
}

std::unique_ptr<ThreadLease> SqliteCheckpointStore::claim_thread(const std::string& thread_id) {
  if (!claims_) return nullptr;
  const std::uint64_t key = thread_claim_key(thread_id);
  claims_->claim(key, thread_id);
  return std::make_unique<ClaimFileLease>(claims_, key);
}

void SqliteCheckpointStore::put_writes(const std::string& thread_id, const std::string& parent_checkpoint_id,
                                       const PendingWrite& write) {
  file_write(thread_id, parent_checkpoint_id, write, nullptr);
}

void SqliteCheckpointStore::put_writes_fenced(const std::string& thread_id, const std::string& parent_checkpoint_id,
                                              const PendingWrite& write, const WriteFence& fence) {
  file_write(thread_id, parent_checkpoint_id, write, &fence);
}

void SqliteCheckpointStore::file_write(const std::string& thread_id, const std::string& parent_checkpoint_id,
                                       const PendingWrite& write, const WriteFence* fence) {
  std::string body = encode_pending_write(write);
  auto lock = lock_store();
  db_->write_transaction([&] {
    if (fence) check_fence(thread_id, *fence);
    auto upsert = db_->prepare(
        "INSERT INTO quillmar_checkpoint_writes (thread_id, parent_checkpoint_id, task_id, body) "
        "VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT (thread_id, parent_checkpoint_id, task_id) DO UPDATE SET body = excluded.body");
    upsert->bind(1, thread_id).bind(2, parent_checkpoint_id).bind(3, write.task_id).bind(4, body);
    upsert->run();
  });
}

std::vector<PendingWrite> SqliteCheckpointStore::get_writes(const std::string& thread_id,
                                                            const std::string& parent_checkpoint_id) {
  auto lock = lock_store();
  auto query = db_->prepare(
      "SELECT task_id, body FROM quillmar_checkpoint_writes "
      "WHERE thread_id = ?1 AND parent_checkpoint_id = ?2 ORDER BY idx");
  query->bind(1, thread_id).bind(2, parent_checkpoint_id);
  std::vector<PendingWrite> writes;
  while (query->step())
    writes.push_back(read_pending_write_row(kStoreName, thread_id, parent_checkpoint_id, query->column_text(0),
                                            query->column_text(1)));
  return writes;
}

void SqliteCheckpointStore::clear_writes(const std::string& thread_id, const std::string& parent_checkpoint_id) {
  auto lock = lock_store();
  db_->require_same_file();
  auto statement =
      db_->prepare("DELETE FROM quillmar_checkpoint_writes WHERE thread_id = ?1 AND parent_checkpoint_id = ?2");
  statement->bind(1, thread_id).bind(2, parent_checkpoint_id);
  statement->run();
}

std::size_t SqliteCheckpointStore::blob_count() {
  auto lock = lock_store();
  auto query = db_->prepare("SELECT COUNT(*) FROM quillmar_checkpoint_blobs");
  return query->step() ? static_cast<std::size_t>(query->column_int64(0)) : 0;
}

}  // namespace quillmar::graph
