#include "quillmar_core/linked_cancel_token.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <new>

#include "quillmar_core/thread_pool.hpp"
#include "quillmar_core/wait_watch.hpp"

namespace quillmar {
namespace {

using Clock = LinkedCancelToken::Clock;
using Key = std::pair<Clock::time_point, std::uint64_t>;

// Tokens to cancel at their deadlines, and the one thread that cancels them, started on first use.
struct Alarms {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<Key, std::weak_ptr<graph::CancelToken>> due;
  std::uint64_t next_id = 1;
  bool ringing = false;  // the thread runs
  // When the thread wakes by itself next (max: only when told). An alarm due later than that needs
  // no wake-up: the thread looks at the first alarm whenever it wakes.
  Clock::time_point waking_at = Clock::time_point::max();
};

Alarms*& current_alarms() {
  static Alarms* state = nullptr;
  return state;
}

// A fork holds the mutex. The child has no alarm thread: its state is made anew in place, the
// parent's alarms left behind (never destroyed).
Alarms& alarms() {
  static const bool made = [] {
    current_alarms() = new Alarms();
    pthread_atfork([] { current_alarms()->mutex.lock(); }, [] { current_alarms()->mutex.unlock(); },
                   [] { new (current_alarms()) Alarms(); });  // made anew in place: nothing allocated
    return true;
  }();
  (void)made;
  return *current_alarms();
}

void ring(Alarms* state) {
  prepare_thread_locals();
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (state->due.empty()) {
      state->waking_at = Clock::time_point::max();
      state->changed.wait(lock);
      continue;
    }
    auto first = state->due.begin();
    const Clock::time_point when = first->first.first;  // the entry may go while the lock is released
    if (Clock::now() < when) {
      state->waking_at = when;
      state->changed.wait_until(lock, when);
      state->waking_at = Clock::time_point::min();  // awake: it looks at the first alarm before it waits
      continue;
    }
    std::weak_ptr<graph::CancelToken> token = std::move(first->second);
    state->due.erase(first);
    lock.unlock();
    try {
      if (auto held = token.lock()) held->cancel();
    } catch (...) {
      // A cancel callback that fails (out of memory) must not end the thread: the run still sees
      // its deadline at its next check.
    }
    lock.lock();
  }
}

Key arm(Clock::time_point when, std::weak_ptr<graph::CancelToken> token) {
  Alarms& state = alarms();
  std::lock_guard lock(state.mutex);
  if (!state.ringing) {
    start_thread("the deadline timer thread", [&state] { ring(&state); }).detach();
    state.ringing = true;
  }
  Key key{when, state.next_id++};
  state.due.emplace(key, std::move(token));
  if (when < state.waking_at) state.changed.notify_one();
  return key;
}

void disarm(const Key& key) {
  Alarms& state = alarms();
  std::lock_guard lock(state.mutex);
  state.due.erase(key);
}

}  // namespace

LinkedCancelToken::LinkedCancelToken(std::vector<std::shared_ptr<graph::CancelToken>> sources,
                                     std::optional<Clock::time_point> deadline) {
  std::erase(sources, nullptr);
  std::sort(sources.begin(), sources.end());
  sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
  if (deadline == Clock::time_point::max()) deadline.reset();  // beyond any run
  if (!deadline && sources.size() <= 1) {
    if (!sources.empty()) token_ = std::move(sources.front());
    return;
  }
  token_ = std::make_shared<graph::CancelToken>();
  std::weak_ptr<graph::CancelToken> weak = token_;
  try {
    for (auto& source : sources) {
      std::uint64_t id = source->on_cancel([weak] {
        if (auto token = weak.lock()) token->cancel();
      });
      if (id != 0) links_.emplace_back(std::move(source), id);
    }
    if (deadline) {
      if (Clock::now() >= *deadline) {
        token_->cancel();
      } else {
        alarm_ = arm(*deadline, weak);
      }
    }
  } catch (...) {
    for (auto& [source, id] : links_) source->remove_callback(id);
    throw;
  }
}

LinkedCancelToken::~LinkedCancelToken() {
  for (auto& [source, id] : links_) source->remove_callback(id);
  if (!alarm_) return;
  disarm(*alarm_);
  // A deadline that has passed cancels the token even when its timer has not fired yet: work that
  // outlives this link (a call abandoned at the deadline) still sees the deadline.
  if (Clock::now() >= alarm_->first) {
    try {
      token_->cancel();
    } catch (...) {
    }
  }
}

LinkedCancelToken LinkedCancelToken::watched(std::shared_ptr<graph::CancelToken> given) {
  return LinkedCancelToken({std::move(given), current_wait_stop_token()});
}

}  // namespace quillmar
