#include "claim_session.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <new>
#include <stdexcept>

#include "quillmar_core/graph/checkpoint_store.hpp"
#include "quillmar_core/graph/store_wait.hpp"
#include "quillmar_core/thread_pool.hpp"

namespace quillmar::postgres {
namespace {

const PreparedStatement kTryLock{"quillmar_claim_thread", "SELECT pg_try_advisory_lock($1::bigint)"};
const PreparedStatement kUnlock{"quillmar_release_thread", "SELECT pg_advisory_unlock($1::bigint)"};

// The claim session's own settings, over those of the role and the database; settings the server
// does not know (older versions) are skipped. The server notices a vanished client (host or network
// gone) within about a minute. The session idles while it holds claims, so no time-out may end it:
// that would free its claims for others to take.
constexpr const char* kSessionSettings = R"(
SELECT set_config(s.name, s.value, false)
  FROM (VALUES ('tcp_keepalives_idle', '30'), ('tcp_keepalives_interval', '10'), ('tcp_keepalives_count', '3'),
               ('tcp_user_timeout', '60000'), ('idle_session_timeout', '0'),
               ('idle_in_transaction_session_timeout', '0'), ('statement_timeout', '0'),
               ('transaction_timeout', '0')) AS s (name, value)
  JOIN pg_settings p ON p.name = s.name
)";

// How often the watcher tries again to reach a server that refused a new session.
constexpr int kRetryMs = 100;

// How long a release waits for the session before it leaves the unlock to the watcher.
constexpr std::chrono::milliseconds kReleaseWait{200};

bool try_lock(Connection& conn, std::int64_t key) { return conn.exec(kTryLock, {std::to_string(key)}).text(0, 0) == "t"; }

}  // namespace

ClaimSession::ClaimSession(const Pool& pool) : pool_(pool) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) throw std::runtime_error(std::string("PostgreSQL thread claims: eventfd failed: ") + std::strerror(errno));
}

ClaimSession::~ClaimSession() {
  stop();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool ClaimSession::renew_after_fork() const noexcept {
  const std::uint64_t now = fork_generation();
  if (generation_.load(std::memory_order_acquire) == now) return true;
  std::lock_guard renewing(renew_mutex_);
  if (generation_.load() == now) return true;
  auto& self = const_cast<ClaimSession&>(*this);
  std::unique_ptr<std::timed_mutex> mutex;
  std::unique_ptr<std::mutex> lost_mutex;
  std::shared_ptr<graph::CancelToken> stopped;
  try {
    mutex = std::make_unique<std::timed_mutex>();
    lost_mutex = std::make_unique<std::mutex>();
    stopped = std::make_shared<graph::CancelToken>();
  } catch (...) {
    return false;
  }
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) return false;
  // The parent's: left as they are (their threads may have held the locks or been changing the
  // containers), so the containers are made anew over them rather than cleared.
  (void)self.mutex_.release();
  (void)self.lost_mutex_.release();
  if (self.conn_) self.conn_->abandon();
  (void)self.conn_.release();
  (void)self.watcher_.release();  // the parent's thread: it does not exist here
  new (&self.held_) decltype(self.held_)();
  new (&self.lost_) decltype(self.lost_)();
  new (&self.deferred_) decltype(self.deferred_)();
  new (&self.unlocks_) decltype(self.unlocks_)();
  self.unanswered_claim_.reset();
  self.mutex_ = std::move(mutex);
  self.lost_mutex_ = std::move(lost_mutex);
  new (&self.stopped_) std::shared_ptr<graph::CancelToken>(std::move(stopped));
  ::close(self.wake_fd_);  // the child's copy: the parent's watcher keeps its own
  self.wake_fd_ = wake_fd;
  generation_.store(now, std::memory_order_release);
  return true;
}

void ClaimSession::stop() noexcept {
  if (!renew_after_fork()) return;
  try {
    stopped_->cancel();  // ends the watcher's waits on the server, made under the session's mutex
  } catch (...) {
    // The token runs no callbacks; the watcher's waits end at their own limits then.
  }
  {
    std::lock_guard lock(*mutex_);
    stopping_ = true;
  }
  wake();
  if (watcher_) join_unless_self(*watcher_);
  watcher_.reset();
}

void ClaimSession::wake() noexcept {
  const std::uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
}

void ClaimSession::claim(std::int64_t key, const std::string& thread_id) {
  if (!renew_after_fork()) throw std::bad_alloc();
  std::unique_lock lock(*mutex_, std::defer_lock);
  graph::StoreWaiter waiter("PostgreSQL checkpoint store", pool_.wait_limit());
  while (!lock.try_lock_for(waiter.slice())) waiter.check("waiting for the claim session");
  // A claim statement given up stays unanswered: the watcher reads its answer once the server
  // gives it, and unlocks the claim if it was taken.
  const auto claim_on = [&](Connection& conn) {
    try {
      return try_lock(conn, key);
    } catch (...) {
      if (conn.unanswered()) {
        unanswered_claim_ = key;
        stalled_.store(true);
        wake();
      }
      throw;
    }
  };
  bool locked = false;
  try {
    session();
    settle();
    locked = claim_on(*conn_);
  } catch (const PgConnectionLost&) {
    conn_.reset();
    locked = claim_on(session());
  }
  if (!locked) throw graph::ThreadBusyError(thread_id);
  ++held_[key];
}

bool ClaimSession::holds(std::int64_t key) const {
  if (!renew_after_fork()) return false;
  std::lock_guard lock(*lost_mutex_);
  return lost_.count(key) == 0;
}

void ClaimSession::release(std::int64_t key) noexcept {
  if (!renew_after_fork()) return;
  std::unique_lock lock(*mutex_, std::defer_lock);
  // While the server leaves a statement of the session unanswered, a release does not wait for the
  // session at all: runs ending together (on one asyncio loop's thread, say) would each wait in turn.
  if (stalled_.load() ? lock.try_lock() : lock.try_lock_for(kReleaseWait)) {
    release_locked(key);
    return;
  }
  try {
    std::lock_guard lost_lock(*lost_mutex_);
    deferred_.push_back(key);
  } catch (...) {
    // Memory exhausted: the claim stays until the session ends.
    return;
  }
  wake();
}

void ClaimSession::release_locked(std::int64_t key) noexcept {
  auto found = held_.find(key);
  if (found == held_.end()) return;
  const bool last = --found->second == 0;
  if (last) held_.erase(found);
  {
    std::lock_guard lost_lock(*lost_mutex_);
    if (lost_.count(key) != 0) {
      if (last) lost_.erase(key);
      return;  // another session has it: there is nothing of ours to unlock
    }
  }
  // Each claim stacked one lock on the session; a lost session holds none. An unlock the session
  // does not answer in time is left to the watcher.
  if (!conn_ || conn_->broken()) return;
  try {
    unlocks_.push_back(key);
  } catch (...) {
    return;  // memory exhausted: the claim stays until the session ends
  }
  if (conn_->unanswered()) {
    wake();  // the server has yet to answer an earlier statement: the watcher unlocks once it does
    return;
  }
  try {
    graph::StoreWaitScope bound({nullptr, std::chrono::steady_clock::now() + kReleaseWait});
    settle();
  } catch (...) {
    note_stall();
    wake();
  }
}

void ClaimSession::note_stall() noexcept { stalled_.store(conn_ && !conn_->broken() && conn_->unanswered()); }

void ClaimSession::settle() {
  if (!conn_ || conn_->broken()) {
    unanswered_claim_.reset();
    unlocks_.clear();  // the server freed the lost session's locks
    return;
  }
  if (conn_->unanswered()) {
    std::optional<Result> answer = conn_->settle();
    const bool taken = answer && answer->rows() == 1 && answer->text(0, 0) == "t";
    if (unanswered_claim_ && taken) unlocks_.push_back(*unanswered_claim_);
    unanswered_claim_.reset();
  }
  while (!unlocks_.empty()) {
    // Taken off first: an unlock given up is still sent, and is answered (and done) later.
    const std::int64_t key = unlocks_.back();
    unlocks_.pop_back();
    conn_->exec(kUnlock, {std::to_string(key)});
  }
  stalled_.store(false);
}

Connection& ClaimSession::session() {
  if (!conn_ || conn_->broken()) reopen();
  conn_->set_wait_limit(pool_.wait_limit());
  return *conn_;
}

// The server freed the claims of the lost session; those still held here are taken again where no
// one else took them meanwhile, and the others are lost.
void ClaimSession::reopen() {
  stalled_.store(false);
  conn_.reset();
  unanswered_claim_.reset();
  unlocks_.clear();
  auto conn = pool_.connect();
  conn->keep_unanswered();
  conn->exec_script(kSessionSettings);
  for (const auto& [key, count] : held_) {
    {
      std::lock_guard lost_lock(*lost_mutex_);
      if (lost_.count(key) != 0) continue;
    }
    int taken = 0;
    while (taken < count && try_lock(*conn, key)) ++taken;
    if (taken < count) {
      std::lock_guard lost_lock(*lost_mutex_);
      lost_.insert(key);
    }
  }
  conn_ = std::move(conn);
  if (!watcher_ && !stopping_) {
    auto watcher = std::make_unique<std::thread>();  // made first: a started thread is never dropped
    *watcher = start_thread("the PostgreSQL claim watcher thread", [this, stopped = stopped_] {
      prepare_thread_locals();
      graph::StoreWaitScope bound({stopped, std::nullopt});
      watch();
      end_thread_library_state();
    });
    watcher_ = std::move(watcher);
  }
  wake();  // the watcher waits on the new socket
}

void ClaimSession::watch() {
  for (;;) {
    int socket = -1;
    bool retry = false;
    {
      std::lock_guard lock(*mutex_);
      if (stopping_) return;
      if (conn_ && !conn_->broken()) {
        socket = conn_->socket();
        retry = conn_->unanswered() || !unlocks_.empty();
      } else {
        retry = !held_.empty();
      }
    }
    // Only the server closing the session (or the socket failing) wakes the watcher: the answers
    // to claims arrive as plain input, which the claiming thread reads itself.
    pollfd waits[2] = {{wake_fd_, POLLIN, 0}, {socket, POLLRDHUP, 0}};
    const int ready = ::poll(waits, socket >= 0 ? 2 : 1, retry ? kRetryMs : -1);
    if (ready < 0 && errno != EINTR) return;
    if (waits[0].revents != 0) {
      std::uint64_t count = 0;
      (void)!::read(wake_fd_, &count, sizeof count);
    }
    std::lock_guard lock(*mutex_);
    if (stopping_) return;
    std::vector<std::int64_t> deferred;
    {
      std::lock_guard lost_lock(*lost_mutex_);
      deferred.swap(deferred_);
    }
    for (std::int64_t key : deferred) release_locked(key);
    try {
      graph::StoreWaitScope bound({nullptr, std::chrono::steady_clock::now() + kReleaseWait});
      settle();
    } catch (...) {
      note_stall();  // not answered yet: tried again shortly
    }
    if (conn_ && socket >= 0 && conn_->socket() == socket && waits[1].revents != 0) conn_->consume_input();
    if (held_.empty() || (conn_ && !conn_->broken())) continue;
    try {
      reopen();
    } catch (...) {
      conn_.reset();  // the server cannot be reached yet: tried again shortly
    }
  }
}

}  // namespace quillmar::postgres
