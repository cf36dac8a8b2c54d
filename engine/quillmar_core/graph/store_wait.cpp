#include "quillmar_core/graph/store_wait.hpp"

#include <algorithm>

#include "quillmar_core/errors.hpp"
#include "quillmar_core/wait_watch.hpp"

namespace quillmar::graph {
namespace {

// The innermost scope's bound, held by that scope: a thread-local object with a destructor would
// register it at the thread's first use, which ends the process when that cannot allocate.
thread_local const StoreWait* installed = nullptr;

StoreWait installed_wait() { return installed != nullptr ? *installed : StoreWait{}; }

}  // namespace

StoreWaitScope::StoreWaitScope(StoreWait wait) : wait_(std::move(wait)), previous_(installed) { installed = &wait_; }

StoreWaitScope::~StoreWaitScope() { installed = previous_; }

StoreWait current_store_wait() { return installed_wait(); }

bool keeping_work() { return installed != nullptr && installed->keeps_work; }

StoreWaiter::StoreWaiter(std::string store, long long limit_ms, bool caller_stops)
    : store_(std::move(store)),
      limit_ms_(limit_ms),
      bound_(caller_stops ? installed_wait() : StoreWait{}),
      watched_at_(Clock::now()),
      caller_stops_(caller_stops) {
  if (limit_ms_ <= 0 && bound_.keeps_work) {
    limit_ms_ = kKeptWorkWaitMs;
    own_limit_ = true;
  }
  // A keeping write's waits share one end, so a write that first waited for a pooled connection or
  // a busy file has only what is left of its time-out for the statement, and no try again restarts it.
  const Clock::time_point since = bound_.keeps_work && bound_.kept_since ? *bound_.kept_since : Clock::now();
  if (limit_ms_ > 0) limit_at_ = since + std::chrono::milliseconds(limit_ms_);
}

std::chrono::milliseconds StoreWaiter::slice(std::chrono::milliseconds slice) const {
  const auto now = Clock::now();
  for (const auto& end : {bound_.deadline, limit_at_}) {
    // An end already passed leaves the slice whole: check() ends the wait after it.
    if (!end || *end <= now) continue;
    slice = std::min(slice, std::chrono::ceil<std::chrono::milliseconds>(*end - now));
  }
  return slice;
}

void StoreWaiter::check(const std::string& what) {
  const auto now = Clock::now();
  if (WaitWatch* watch = caller_stops_ ? current_wait_watch() : nullptr) {
    if (now - watched_at_ >= kWaitWatchInterval) {
      watched_at_ = now;
      watch->check();
    }
    if (!bound_.keeps_work && watch->stop_token()->is_cancelled())
      throw CancelledError("checkpoint store wait stopped");
  }
  if ((bound_.stop && bound_.stop->is_cancelled()) || (bound_.deadline && now >= *bound_.deadline))
    throw CancelledError("checkpoint store wait stopped");
  if (limit_at_ && now >= *limit_at_)
    throw StoreWaitTimeout(store_ + ": " + what + " did not end within " + std::to_string(limit_ms_) +
                           (own_limit_ ? " ms (the wait of a write that keeps a stopped run's work)"
                                       : " ms (the store's wait_timeout_ms)"));
}

}  // namespace quillmar::graph
