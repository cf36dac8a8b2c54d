#include "quillmar_postgres/postgres_checkpoint_store.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quillmar_core/canonical.hpp"
#include "quillmar_core/errors.hpp"
#include "quillmar_core/graph/checkpoint_rows.hpp"
#include "quillmar_core/graph/store_wait.hpp"
#include "quillmar_core/offload.hpp"
#include "quillmar_core/thread_pool.hpp"
#include "quillmar_postgres/pg_pool.hpp"
#include "checkpoint_sql.hpp"
#include "claim_session.hpp"

namespace quillmar::graph {
namespace {

using postgres::Connection;
using postgres::Param;
using postgres::PgError;
using postgres::Result;
using namespace checkpoint_sql;

class AdvisoryLease : public ThreadLease {
 public:
  AdvisoryLease(std::shared_ptr<postgres::ClaimSession> session, std::int64_t key)
      : session_(std::move(session)), key_(key) {}
  ~AdvisoryLease() override { session_->release(key_); }
  bool held() const override { return session_->holds(key_); }

 private:
  std::shared_ptr<postgres::ClaimSession> session_;
  std::int64_t key_;
};

// The row's blobs as the JSON array [[digest, value], ...] the saves take.
std::string blobs_param(const CheckpointRow& row) {
  json blobs = json::array();
  for (const auto& blob : row.blobs) blobs.push_back(json::array({blob.digest, blob.value}));
  return blobs.dump();
}

constexpr std::string_view kStoreName = "PostgreSQL checkpoint store";

// The longest pause between two tries of a thread's lock while a write of unknown outcome holds it.
constexpr std::chrono::milliseconds kSettlePollLimit{50};
constexpr const char* kSettleWait = "waiting for the outcome of an earlier write of the thread";

// Adds the blobs of a row's blob text ("<digest> <length> <value>", one after another) to `blobs`.
// The server writes the text: one that breaks off ends the reading, and the reader reports the
// values it lacks.
void add_blobs(std::string_view text, ChannelBlobs& blobs) {
  while (!text.empty()) {
    const std::size_t digest_end = text.find(' ');
    if (digest_end == std::string_view::npos) return;
    const std::size_t length_end = text.find(' ', digest_end + 1);
    if (length_end == std::string_view::npos) return;
    std::size_t length = 0;
    for (std::size_t i = digest_end + 1; i < length_end; ++i) {
      if (text[i] < '0' || text[i] > '9' || length > text.size()) return;
      length = length * 10 + static_cast<std::size_t>(text[i] - '0');
    }
    if (length > text.size() - length_end - 1) return;
    std::string digest(text.substr(0, digest_end));
    if (!blobs.has(digest)) blobs.add(std::move(digest), std::string(text.substr(length_end + 1, length)));
    text.remove_prefix(length_end + 1 + length);
  }
}

// The checkpoint rows of `result` (the columns of kSelectById), selected for `query`.
std::vector<Checkpoint> read_checkpoints(const Result& result, const CheckpointQuery& query) {
  std::vector<Checkpoint> checkpoints;
  checkpoints.reserve(static_cast<std::size_t>(result.rows()));
  ChannelBlobs blobs;  // one thread's, or the one row's of a read by id
  for (int row = 0; row < result.rows(); ++row) {
    std::string thread_id = result.text(row, 0);
    // Selected by a thread's key, a row of another thread id has a key that is not its id's.
    const bool keyed_as_asked = query.thread_id.empty() || thread_id == query.thread_id;
    if (result.text(row, 7) != "t" || !keyed_as_asked)
      throw_damaged(kStoreName, checkpoint_label(result.text(row, 1), thread_id),
                    "its thread_key is not the key of its thread_id");
    add_blobs(result.text(row, 6), blobs);
    checkpoints.push_back(read_checkpoint_row(
        kStoreName, query,
        StoredCheckpointRow{std::move(thread_id), result.text(row, 1), result.text(row, 2), result.int64(row, 3),
                            result.text(row, 4), result.text(row, 5)},
        blobs));
  }
  return checkpoints;
}

}  // namespace

PostgresCheckpointStore::PostgresCheckpointStore(const std::string& conn_str, std::size_t pool_size)
    : pool_(std::make_unique<postgres::Pool>(conn_str, pool_size, kDefaultWaitTimeoutMs)) {
  pool_->run([this](Connection& conn) { migrate(conn, pool_->connect_timeout(), pool_->wait_limit()); });
  claims_ = std::make_shared<postgres::ClaimSession>(*pool_);
}

long long PostgresCheckpointStore::wait_timeout_ms() const { return pool_->wait_limit(); }

void PostgresCheckpointStore::set_wait_timeout_ms(long long timeout_ms) {
  if (timeout_ms < 0) throw std::invalid_argument("wait_timeout_ms must be 0 (no limit) or more");
  pool_->set_wait_limit(timeout_ms);
}

PostgresCheckpointStore::~PostgresCheckpointStore() {
  if (workers_) workers_->join();
  claims_->stop();  // its watcher reconnects through the pool
}

std::string PostgresCheckpointStore::name() const { return std::string(kStoreName); }

std::size_t PostgresCheckpointStore::pool_size() const { return pool_->size(); }

std::size_t PostgresCheckpointStore::reconnect_count() const { return pool_->reconnect_count(); }

// A fenced write that wrote nothing may have met a head row out of step with the thread's history
// rather than another writer: the row is repaired from the history and the write runs once more.
template <class Write>
auto PostgresCheckpointStore::fenced_write(const std::string& key, Write write) {
  auto written = pool_->run(write);
  if (written) return written;
  const bool repaired = pool_->run([&](Connection& conn) { return conn.exec(kRepairHead, {key}).rows() > 0; });
  if (repaired) written = pool_->run(write);
  return written;
}

template <class Write>
auto PostgresCheckpointStore::writing(const std::string& thread_id, Write write) {
  settle(thread_id);
  try {
    return write();
  } catch (const StoreOutcomeUnknown&) {
    newest_.erase(thread_id);
    try {
      std::lock_guard lock(unsettled_->mutex);
      if (unsettled_->threads.insert_or_assign(thread_id, ++unsettled_->marks).second) ++unsettled_count_;
    } catch (...) {
      // No room to note it (memory exhausted): the outcome is still reported unknown.
    }
    throw;
  } catch (...) {
    newest_.erase(thread_id);  // another writer may have changed the thread
    throw;
  }
}

// The thread's lock is held by every write of it until the server commits or rolls the write back:
// once a statement has taken it, the outcome of every write before it is in. The lock is tried, and
// waited for between tries without a pooled connection, so that threads waiting for their own
// outcomes never keep the pool from the store's other threads.
void PostgresCheckpointStore::settle(const std::string& thread_id) {
  std::optional<std::uint64_t> mark = unsettled_mark(thread_id);
  if (!mark) return;
  StoreWaiter waiter(std::string(kStoreName), pool_->wait_limit());
  for (auto pause = std::chrono::milliseconds(1); !try_settle(thread_id, *mark);
       pause = std::min(pause * 2, kSettlePollLimit)) {
    std::this_thread::sleep_for(waiter.slice(pause));
    waiter.check(kSettleWait);
  }
}

std::optional<std::uint64_t> PostgresCheckpointStore::unsettled_mark(const std::string& thread_id) {
  if (unsettled_count_.load() == 0) return std::nullopt;
  std::lock_guard lock(unsettled_->mutex);
  auto found = unsettled_->threads.find(thread_id);
  if (found == unsettled_->threads.end()) return std::nullopt;
  return found->second;
}

bool PostgresCheckpointStore::try_settle(const std::string& thread_id, std::uint64_t mark) {
  const std::string key = thread_key(thread_id);
  if (!pool_->run([&](Connection& conn) { return conn.read(kTryLockThread, {key}).text(0, 0) == "t"; })) return false;
  std::lock_guard lock(unsettled_->mutex);
  auto found = unsettled_->threads.find(thread_id);
  if (found != unsettled_->threads.end() && found->second == mark) {
    unsettled_->threads.erase(found);
    --unsettled_count_;
  }
  return true;
}

void PostgresCheckpointStore::settle_all() {
  if (unsettled_count_.load() == 0) return;
  std::vector<std::string> threads;
  {
    std::lock_guard lock(unsettled_->mutex);
    for (const auto& [thread_id, mark] : unsettled_->threads) threads.push_back(thread_id);
  }
  for (const auto& thread_id : threads) settle(thread_id);
}

void PostgresCheckpointStore::keep_saved(const Checkpoint& checkpoint, std::shared_ptr<const StoredLists> lists,
                                         const SavedRow& saved) {
  if (!saved.inserted) {
    newest_.erase(checkpoint.thread_id);
    return;
  }
  newest_.keep(checkpoint.thread_id, [&] {
    auto entry = NewestCheckpoint::of_saved(checkpoint, std::move(lists));
    entry->seq = saved.seq;
    entry->version = saved.version;
    return entry;
  });
}

namespace {

std::optional<PostgresCheckpointStore::SavedRow> saved_row(const Result& result) {
  if (result.rows() != 1) return std::nullopt;
  return PostgresCheckpointStore::SavedRow{result.int64(0, 0), result.text(0, 1) == "t", result.text(0, 2)};
}

}  // namespace

// Writes `checkpoint`'s row with `write(row, params)` (the saved row, or none when it wrote nothing),
// its lists extending those it carries or the thread's; a row that wrote nothing while it reused
// segments (gone when the thread was deleted since) is written once more with its lists whole.
template <class Write>
std::optional<PostgresCheckpointStore::SavedRow> PostgresCheckpointStore::save_row(const Checkpoint& checkpoint,
                                                                                   Write write) {
  const auto previous = lists_to_extend(checkpoint, newest_, *this);
  CheckpointRow row = encode_checkpoint(checkpoint, previous.get());
  const std::string step = std::to_string(checkpoint.step);
  const auto attempt = [&] {
    const std::string blobs = blobs_param(row);
    const std::string reused = json(row.reused).dump();
    // $1 thread, $2 id, $3 parent, $4 step, $5 body, $6 channels, $7 blobs, then the statement's own.
    return write(reused, std::vector<Param>{checkpoint.thread_id, checkpoint.id, checkpoint.parent_id, step, row.body,
                                            row.channels, blobs});
  };
  auto saved = attempt();
  if (!saved && !row.reused.empty()) {
    row = encode_checkpoint(checkpoint);
    saved = attempt();
  }
  if (saved) {
    checkpoint.stored_lists = row.segments;
    keep_saved(checkpoint, std::move(row.segments), *saved);
  }
  return saved;
}

void PostgresCheckpointStore::save(const Checkpoint& checkpoint) {
  writing(checkpoint.thread_id, [&] {
    const std::string key = thread_key(checkpoint.thread_id);
    save_row(checkpoint, [&](const std::string& reused, std::vector<Param> params) {
      params.insert(params.end(), {key, reused});
      return pool_->run([&](Connection& conn) { return saved_row(conn.exec(kSave, params)); });
    });
  });
}

void PostgresCheckpointStore::save_fenced(const Checkpoint& checkpoint, WriteFence& fence) {
  writing(checkpoint.thread_id, [&] {
    const std::string key = thread_key(checkpoint.thread_id);
    if (fence.lease && !fence.lease->held()) throw ThreadChangedError(checkpoint.thread_id);
    const auto saved = save_row(checkpoint, [&](const std::string& reused, std::vector<Param> params) {
      params.insert(params.end(), {fence.head, key, reused});
      return fenced_write(key, [&](Connection& conn) { return saved_row(conn.exec(kSaveFenced, params)); });
    });
    if (!saved) throw ThreadChangedError(checkpoint.thread_id);
    fence.head = checkpoint.id;
  });
}

std::optional<Checkpoint> PostgresCheckpointStore::load_latest(const std::string& thread_id) {
  settle(thread_id);
  const std::string key = thread_key(thread_id);
  const std::shared_ptr<const NewestCheckpoint> kept = newest_.find(thread_id);
  const std::string empty;
  std::optional<Checkpoint> read;
  std::int64_t seq = -1;
  std::string version;
  const bool current = pool_->run([&](Connection& conn) {
    read.reset();
    Result result = kept ? conn.read(kSelectNewest, {key, std::to_string(kept->seq), kept->version})
                         : conn.read(kSelectNewest, {key, "-1", empty});
    if (result.rows() == 0) return false;
    if (result.is_null(0, 4)) {
      // The row kept, unless its ids or step were changed in place.
      if (kept && result.text(0, 0) == thread_id && result.text(0, 1) == kept->checkpoint.id &&
          result.text(0, 2) == kept->checkpoint.parent_id && result.int64(0, 3) == kept->checkpoint.step)
        return true;
      result = conn.read(kSelectNewest, {key, "-1", empty});
      if (result.rows() == 0) return false;
    }
    read.emplace(std::move(read_checkpoints(result, {thread_id, {}}).front()));
    seq = result.int64(0, 8);
    version = result.text(0, 9);
    return false;
  });
  if (current) return kept->whole();  // a copy, made without holding a connection
  if (read) {
    newest_.keep(thread_id, [&] {
      auto entry = NewestCheckpoint::of_read(*read);
      entry->seq = seq;
      entry->version = std::move(version);
      return entry;
    });
  } else {
    newest_.erase(thread_id);
  }
  return read;
}

std::optional<Checkpoint> PostgresCheckpointStore::load_by_id(const std::string& checkpoint_id) {
  settle_all();  // the checkpoint's thread is known only once it is read
  auto found = pool_->run([&](Connection& conn) {
    return read_checkpoints(conn.read(kSelectById, {checkpoint_id}), {{}, checkpoint_id});
  });
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

std::vector<Checkpoint> PostgresCheckpointStore::list(const std::string& thread_id, int limit) {
  settle(thread_id);
  const std::string key = thread_key(thread_id);
  const CheckpointQuery query{thread_id, {}};
  return pool_->run([&](Connection& conn) {
    return conn.read_snapshot([&](Connection& tx) {
      std::vector<Checkpoint> checkpoints;
      ChannelBlobs blobs;
      const FetchBlobs fetch = [&](const std::vector<std::string>& digests, ChannelBlobs& into) {
        Result found = tx.read(kHistoryBlobs, {key, json(digests).dump()});
        for (int row = 0; row < found.rows(); ++row) into.add(found.text(row, 0), found.text(row, 1));
      };
      std::string below = std::to_string(std::numeric_limits<std::int64_t>::max());
      for (;;) {
        std::size_t page = kHistoryPage;
        if (limit > 0) page = std::min(page, static_cast<std::size_t>(limit) - checkpoints.size());
        if (page == 0) break;
        Result rows = tx.read(kHistoryRows, {key, below, std::to_string(page)});
        // The page's new values in one statement: the digests its channel lists name (a damaged
        // list is left to the reader, which fetches what it still lacks).
        std::vector<std::string> wanted;
        std::unordered_set<std::string> named;
        for (int row = 0; row < rows.rows(); ++row) {
          for (std::string& digest : named_digests(rows.text(row, 5)))
            if (!blobs.has(digest) && named.insert(digest).second) wanted.push_back(std::move(digest));
        }
        if (!wanted.empty()) fetch(wanted, blobs);
        for (int row = 0; row < rows.rows(); ++row) {
          std::string row_thread = rows.text(row, 0);
          // Selected by a thread's key, a row of another thread id has a key that is not its id's.
          if (row_thread != thread_id)
            throw_damaged(kStoreName, checkpoint_label(rows.text(row, 1), row_thread),
                          "its thread_key is not the key of its thread_id");
          checkpoints.push_back(read_checkpoint_row(
              kStoreName, query,
              StoredCheckpointRow{std::move(row_thread), rows.text(row, 1), rows.text(row, 2), rows.int64(row, 3),
                                  rows.text(row, 4), rows.text(row, 5)},
              blobs, fetch, true));
        }
        if (rows.rows() < static_cast<int>(page)) break;
        below = rows.text(rows.rows() - 1, 6);
      }
      return checkpoints;
    });
  });
}

void PostgresCheckpointStore::delete_thread(const std::string& thread_id) {
  const std::string key = thread_key(thread_id);
  writing(thread_id, [&] {
    newest_.erase(thread_id);
    pool_->run([&](Connection& conn) {
      conn.transaction([&](Connection& tx) {
        tx.exec(kLockThread, {key});
        tx.exec(kDeleteThread, {key});
      });
    });
  });
}

std::unique_ptr<ThreadLease> PostgresCheckpointStore::claim_thread(const std::string& thread_id) {
  const auto key = static_cast<std::int64_t>(thread_claim_key(thread_id));
  claims_->claim(key, thread_id);
  return std::make_unique<AdvisoryLease>(claims_, key);
}

void PostgresCheckpointStore::put_writes(const std::string& thread_id, const std::string& parent_checkpoint_id,
                                         const PendingWrite& write) {
  const std::string key = thread_key(thread_id);
  const std::string body = encode_pending_write(write);
  writing(thread_id, [&] {
    pool_->run([&](Connection& conn) { conn.exec(kPutWrites, {thread_id, parent_checkpoint_id, write.task_id, body, key}); });
  });
}

void PostgresCheckpointStore::put_writes_fenced(const std::string& thread_id, const std::string& parent_checkpoint_id,
                                                const PendingWrite& write, const WriteFence& fence) {
  const std::string key = thread_key(thread_id);
  if (fence.lease && !fence.lease->held()) throw ThreadChangedError(thread_id);
  const std::string body = encode_pending_write(write);
  writing(thread_id, [&] {
    const bool filed = fenced_write(key, [&](Connection& conn) {
      return conn.exec(kPutWritesFenced, {thread_id, parent_checkpoint_id, write.task_id, body, fence.head, key})
                 .rows() == 1;
    });
    if (!filed) throw ThreadChangedError(thread_id);
  });
}

std::vector<PendingWrite> PostgresCheckpointStore::get_writes(const std::string& thread_id,
                                                              const std::string& parent_checkpoint_id) {
  settle(thread_id);
  const std::string key = thread_key(thread_id);
  return pool_->run([&](Connection& conn) {
    Result result = conn.read(kGetWrites, {key, parent_checkpoint_id});
    std::vector<PendingWrite> writes;
    writes.reserve(static_cast<std::size_t>(result.rows()));
    for (int row = 0; row < result.rows(); ++row) {
      if (result.text(row, 2) != thread_id)
        throw_damaged(kStoreName, pending_write_label(result.text(row, 0), parent_checkpoint_id, thread_id),
                      "it is filed under thread " + quote_text(result.text(row, 2)));
      writes.push_back(read_pending_write_row(kStoreName, thread_id, parent_checkpoint_id, result.text(row, 0),
                                              result.text(row, 1)));
    }
    return writes;
  });
}

void PostgresCheckpointStore::clear_writes(const std::string& thread_id, const std::string& parent_checkpoint_id) {
  const std::string key = thread_key(thread_id);
  writing(thread_id, [&] { pool_->run([&](Connection& conn) { conn.exec(kClearWrites, {key, parent_checkpoint_id}); }); });
}

std::size_t PostgresCheckpointStore::blob_count() {
  return pool_->run([](Connection& conn) {
    return static_cast<std::size_t>(conn.read("SELECT COUNT(*) FROM quillmar_checkpoint_blobs").int64(0, 0));
  });
}

ThreadPool& PostgresCheckpointStore::workers() {
  std::call_once(workers_started_, [this] { workers_ = std::make_unique<ThreadPool>(pool_->size(), "the PostgreSQL checkpoint store"); });
  return *workers_;
}

namespace {

// Awaits `job` on one of `workers`' threads. A job that keeps a stopped run's work waits for a free
// thread no longer than the one end of its waits (`limit_ms`, the store's time-out, counted from
// when the write began): the threads may be busy with other work of the store.
asio::awaitable<void> on_worker(ThreadPool& workers, const StoreWait& wait, long long limit_ms,
                                std::function<void()> job) {
  if (!wait.keeps_work || !wait.kept_since) return await_job(workers.get_executor(), std::move(job));
  const auto end = *wait.kept_since + std::chrono::milliseconds(limit_ms > 0 ? limit_ms : kKeptWorkWaitMs);
  return await_job_started_by(workers.get_executor(), std::move(job), end, [wait, limit_ms] {
    StoreWaitScope bound(wait);
    StoreWaiter waiter(std::string(kStoreName), limit_ms);
    try {
      waiter.check("waiting for a thread of the store");
    } catch (...) {
      return std::current_exception();
    }
    return std::make_exception_ptr(StoreWaitTimeout(std::string(kStoreName) + ": waiting for a thread of the store did not end in time"));
  });
}

// Runs `operation` on one of `workers`' threads under `wait` and awaits it.
template <class Operation>
auto offload_under(ThreadPool& workers, long long limit_ms, StoreWait wait, Operation operation)
    -> asio::awaitable<decltype(operation())> {
  using Value = decltype(operation());
  if constexpr (std::is_void_v<Value>) {
    co_await on_worker(workers, wait, limit_ms, [&operation, &wait] {
      StoreWaitScope bound(wait);
      operation();
    });
  } else {
    std::optional<Value> value;
    co_await on_worker(workers, wait, limit_ms, [&operation, &value, &wait] {
      StoreWaitScope bound(wait);
      value.emplace(operation());
    });
    co_return std::move(*value);
  }
}

}  // namespace

// Not a coroutine: the bound is the calling thread's when the operation is called.
template <class Operation>
auto PostgresCheckpointStore::offload(Operation operation) -> asio::awaitable<decltype(operation())> {
  return offload_under(workers(), pool_->wait_limit(), current_store_wait(), std::move(operation));
}

// Each try is a job of the store's workers; the pauses between tries are timers of the awaiting
// coroutine, which holds neither a worker nor a connection meanwhile.
asio::awaitable<void> PostgresCheckpointStore::settle_async(const std::string& thread_id, StoreWait wait) {
  std::optional<std::uint64_t> mark = unsettled_mark(thread_id);
  if (!mark) co_return;
  std::optional<StoreWaiter> waiter;
  {
    StoreWaitScope bound(wait);
    waiter.emplace(std::string(kStoreName), pool_->wait_limit());
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (auto pause = std::chrono::milliseconds(1);; pause = std::min(pause * 2, kSettlePollLimit)) {
    if (co_await offload_under(workers(), pool_->wait_limit(), wait, [&] { return try_settle(thread_id, *mark); }))
      co_return;
    timer.expires_after(waiter->slice(pause));
    co_await timer.async_wait(asio::use_awaitable);
    waiter->check(kSettleWait);
  }
}

template <class Operation>
auto PostgresCheckpointStore::settled_then(const std::string& thread_id, StoreWait wait, Operation operation)
    -> asio::awaitable<decltype(operation())> {
  co_await settle_async(thread_id, wait);
  co_return co_await offload_under(workers(), pool_->wait_limit(), std::move(wait), std::move(operation));
}

// Not a coroutine either: the thread's outcome is waited for first, without a worker.
template <class Operation>
auto PostgresCheckpointStore::offload_settled(const std::string& thread_id, Operation operation)
    -> asio::awaitable<decltype(operation())> {
  return settled_then(thread_id, current_store_wait(), std::move(operation));
}

asio::awaitable<void> PostgresCheckpointStore::save_async(const Checkpoint& checkpoint) {
  return offload_settled(checkpoint.thread_id, [this, &checkpoint] { save(checkpoint); });
}

asio::awaitable<void> PostgresCheckpointStore::save_fenced_async(const Checkpoint& checkpoint, WriteFence& fence) {
  return offload_settled(checkpoint.thread_id, [this, &checkpoint, &fence] { save_fenced(checkpoint, fence); });
}

asio::awaitable<std::optional<Checkpoint>> PostgresCheckpointStore::load_latest_async(const std::string& thread_id) {
  return offload_settled(thread_id, [this, &thread_id] { return load_latest(thread_id); });
}

asio::awaitable<std::optional<Checkpoint>> PostgresCheckpointStore::load_by_id_async(
    const std::string& checkpoint_id) {
  return offload([this, &checkpoint_id] { return load_by_id(checkpoint_id); });
}

asio::awaitable<std::vector<Checkpoint>> PostgresCheckpointStore::list_async(const std::string& thread_id,
                                                                             int limit) {
  return offload_settled(thread_id, [this, &thread_id, limit] { return list(thread_id, limit); });
}

asio::awaitable<void> PostgresCheckpointStore::delete_thread_async(const std::string& thread_id) {
  return offload_settled(thread_id, [this, &thread_id] { delete_thread(thread_id); });
}

asio::awaitable<std::unique_ptr<ThreadLease>> PostgresCheckpointStore::claim_thread_async(
    const std::string& thread_id) {
  return offload([this, &thread_id] { return claim_thread(thread_id); });
}

asio::awaitable<void> PostgresCheckpointStore::put_writes_async(const std::string& thread_id,
                                                                const std::string& parent_checkpoint_id,
                                                                const PendingWrite& write) {
  return offload_settled(thread_id, [this, &thread_id, &parent_checkpoint_id, &write] {
    put_writes(thread_id, parent_checkpoint_id, write);
  });
}

asio::awaitable<void> PostgresCheckpointStore::put_writes_fenced_async(const std::string& thread_id,
                                                                       const std::string& parent_checkpoint_id,
                                                                       const PendingWrite& write,
                                                                       const WriteFence& fence) {
  return offload_settled(thread_id, [this, &thread_id, &parent_checkpoint_id, &write, &fence] {
    put_writes_fenced(thread_id, parent_checkpoint_id, write, fence);
  });
}

asio::awaitable<std::vector<PendingWrite>> PostgresCheckpointStore::get_writes_async(
    const std::string& thread_id, const std::string& parent_checkpoint_id) {
  return offload_settled(thread_id,
                         [this, &thread_id, &parent_checkpoint_id] { return get_writes(thread_id, parent_checkpoint_id); });
}

asio::awaitable<void> PostgresCheckpointStore::clear_writes_async(const std::string& thread_id,
                                                                  const std::string& parent_checkpoint_id) {
  return offload_settled(thread_id,
                         [this, &thread_id, &parent_checkpoint_id] { clear_writes(thread_id, parent_checkpoint_id); });
}

}  // namespace quillmar::graph
