#pragma once
// How long a blocking checkpoint-store operation may wait (for a database server, a pooled
// connection, a row lock, a busy file): until the stop token and deadline of whoever made the call
// (a run), and at most the store's own time-out. A caller bounds the operations it makes on a
// thread with a StoreWaitScope; a store's asynchronous operation takes the calling thread's bound
// when it is called (not when it is awaited), and its waits honour it on whatever thread they run.
// The writes that keep what a stopped run got done have a bound of their own (kept_work_wait): the
// run's stop, which they outlive, does not end them, and every wait of one such write (a pooled
// connection, a new connection, each statement, each try again, a busy file) ends at one end: the
// store's time-out counted from when the write began.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <asio/awaitable.hpp>

#include "quillmar_core/cancel_token.hpp"

namespace quillmar::graph {

struct StoreWait {
  using Clock = std::chrono::steady_clock;
  std::shared_ptr<CancelToken> stop;          // may be null
  std::optional<Clock::time_point> deadline;  // none: no deadline
  // The wait keeps a stopped run's work: the thread's wait watch still runs but does not end it,
  // and a store without a time-out of its own waits at most kKeptWorkWaitMs.
  bool keeps_work = false;
  // Where the store's time-out of a keeping write counts from (none: from each wait's own start).
  std::optional<Clock::time_point> kept_since;
};

// How long each wait of a write that keeps a stopped run's work may last in a store whose own
// time-out is 0 (none).
inline constexpr long long kKeptWorkWaitMs = 30000;

// The bound of a write that keeps what a run got done although the run may have stopped: no stop
// token, no deadline; the store's own time-out, counted from `since`, ends all of its waits together.
inline StoreWait kept_work_wait(StoreWait::Clock::time_point since = StoreWait::Clock::now()) {
  return StoreWait{nullptr, std::nullopt, true, since};
}

// Whether the calling thread's waits keep a stopped run's work (its store may then try again, within
// the one end of those waits, what a lost connection failed).
bool keeping_work();

// Makes `wait` the calling thread's bound while it lives; the previous one comes back.
class StoreWaitScope {
 public:
  explicit StoreWaitScope(StoreWait wait);
  ~StoreWaitScope();
  StoreWaitScope(const StoreWaitScope&) = delete;
  StoreWaitScope& operator=(const StoreWaitScope&) = delete;

 private:
  StoreWait wait_;
  const StoreWait* previous_;
};

// The calling thread's bound (an empty one when none is set).
StoreWait current_store_wait();

// A store's own time-out ran out: "<store>: <what> did not end within <n> ms (the store's
// wait_timeout_ms)".
class StoreWaitTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A write whose commit went out, but whose answer the store could not wait for (its own time-out, the
// caller's stop, a connection lost after it): the write may have landed or not. The message says
// "outcome unknown". `stopped`: the wait ended at the caller's stop (its stop token, deadline or wait
// watch), not at the store's own time-out.
class StoreOutcomeUnknown : public std::runtime_error {
 public:
  StoreOutcomeUnknown(const std::string& message, bool stopped) : std::runtime_error(message), stopped_(stopped) {}
  bool stopped() const noexcept { return stopped_; }

 private:
  bool stopped_;
};

// The waits of one store operation. Made on the thread that waits (it reads that thread's bound and
// wait watch); `limit_ms` is the store's own time-out for the whole operation (0: none).
class StoreWaiter {
 public:
  using Clock = StoreWait::Clock;
  // `caller_stops`: whether the thread's bound and wait watch end the wait too (false for a wait
  // that must see its outcome, such as a commit already asked for).
  StoreWaiter(std::string store, long long limit_ms, bool caller_stops = true);

  // How long the next slice of a wait may last: at most `slice`, and not past an end still to come.
  std::chrono::milliseconds slice(std::chrono::milliseconds slice = std::chrono::milliseconds(10)) const;
  // Throws when the wait must end, naming `what` it waited for: CancelledError ("checkpoint store
  // wait stopped") once the caller's stop token fires, its deadline passes or the thread's wait
  // watch stops the call (the watch runs every kWaitWatchInterval; under kept_work_wait it runs
  // without ending the wait); StoreWaitTimeout once the store's own time-out runs out.
  void check(const std::string& what);

 private:
  std::string store_;
  long long limit_ms_;
  StoreWait bound_;
  std::optional<Clock::time_point> limit_at_;
  Clock::time_point watched_at_;
  bool caller_stops_;
  bool own_limit_ = false;  // limit_ms_ is kKeptWorkWaitMs, not the store's
};

// `operation()` run under `wait` when awaited. It must not suspend: the bound is the calling
// thread's while it runs.
template <class Operation>
auto run_under_store_wait(StoreWait wait, Operation operation) -> asio::awaitable<decltype(operation())> {
  StoreWaitScope scope(std::move(wait));
  co_return operation();
}

// For a store's asynchronous operation that runs its synchronous peer: `operation()` run when
// awaited, under the bound the calling thread has now.
template <class Operation>
auto with_store_wait(Operation operation) -> asio::awaitable<decltype(operation())> {
  return run_under_store_wait(current_store_wait(), std::move(operation));
}

}  // namespace quillmar::graph
