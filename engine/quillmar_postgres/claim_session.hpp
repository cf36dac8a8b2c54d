#pragma once
// The thread claims of one PostgreSQL store object: session-level advisory locks on a connection
// of their own, outside the pool.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "quillmar_core/fork_gate.hpp"
#include "quillmar_core/cancel_token.hpp"
#include "quillmar_postgres/pg_pool.hpp"

namespace quillmar::postgres {

// The session's mutex is held for one statement (or one reconnection) at a time, never while other
// code runs. A claim waits for the session (and its answer) no longer than the calling thread's
// store-wait bound allows. A statement given up stays unanswered on the session (which holds the
// other claims, so it is not closed): the next user of the session reads its answer first, and
// unlocks a claim it took after all. A release never waits long: when the session is busy or does
// not answer, the watcher makes it later. While claims are held, a watcher thread waits on the session's socket: when the server
// ends the session (terminated backend, restart, network), it opens a new one at once and takes the
// held claims again; a claim another session took meanwhile is lost for good, and holds() answers
// false for it until it is released. A forked child holds no claim and never speaks on the parent's
// session: it opens a session of its own.
class ClaimSession {
 public:
  explicit ClaimSession(const Pool& pool);
  ~ClaimSession();
  ClaimSession(const ClaimSession&) = delete;
  ClaimSession& operator=(const ClaimSession&) = delete;

  // Takes the advisory lock of `key`; throws graph::ThreadBusyError when another session holds it.
  void claim(std::int64_t key, const std::string& thread_id);
  // Whether the claim on `key` still stands (it was not lost with a session). Never waits on the
  // session: no statement runs.
  bool holds(std::int64_t key) const;
  void release(std::int64_t key) noexcept;
  // Stops and joins the watcher; called before the pool goes.
  void stop() noexcept;

 private:
  // The claim connection, opened again when it was lost. Needs mutex_.
  Connection& session();
  // The bookkeeping and unlock of a release; needs mutex_.
  void release_locked(std::int64_t key) noexcept;
  // Reads the answer of a statement given up, undoing a claim it took; then runs the unlocks left
  // over. Throws when the wait must end (the rest stays for later). Needs mutex_.
  void settle();
  void reopen();
  // Notes whether the session has a statement the server has yet to answer; needs mutex_.
  void note_stall() noexcept;
  void watch();
  void wake() noexcept;
  // In a forked child, on the first use there: the parent's session (its connection, claims, watcher
  // and locks, which its threads may have left held or half-changed) is left as it is, never written
  // to, and the child opens its own. False when no room could be made for the child's (it is tried
  // again at the next use).
  bool renew_after_fork() const noexcept;

  std::unique_ptr<std::timed_mutex> mutex_ = std::make_unique<std::timed_mutex>();
  const Pool& pool_;
  std::unique_ptr<Connection> conn_;
  std::unordered_map<std::int64_t, int> held_;
  bool stopping_ = false;
  // Cancelled by stop(): the watcher's waits on the server (a new session) end at once.
  std::shared_ptr<graph::CancelToken> stopped_ = std::make_shared<graph::CancelToken>();
  int wake_fd_ = -1;                       // an eventfd that interrupts the watcher's wait
  std::unique_ptr<std::thread> watcher_;   // started with the first session

  mutable std::unique_ptr<std::mutex> lost_mutex_ = std::make_unique<std::mutex>();
  std::unordered_set<std::int64_t> lost_;  // held here, but taken by another session since
  std::vector<std::int64_t> deferred_;     // releases left to the watcher (under lost_mutex_)
  std::optional<std::int64_t> unanswered_claim_;  // the key of a claim statement given up
  std::atomic<bool> stalled_{false};       // a statement of the session is unanswered: releases defer
  std::vector<std::int64_t> unlocks_;      // unlock statements still to run on the session
  mutable std::atomic<std::uint64_t> generation_{fork_generation()};  // the fork generation of the above
  mutable ForkSafeMutex renew_mutex_;
};

}  // namespace quillmar::postgres
