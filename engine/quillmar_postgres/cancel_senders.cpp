#include "cancel_senders.hpp"

#include <libpq-fe.h>

#include <condition_variable>
#include <deque>
#include <new>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "quillmar_core/fork_gate.hpp"
#include "quillmar_core/thread_pool.hpp"
#include "quillmar_postgres/cancel_requests.hpp"

namespace quillmar::postgres {
namespace {

class CancelSenders {
 public:
  void queue(PGcancel* cancel) noexcept {
    State& state = *state_;
    {
      std::lock_guard lock(state.mutex);
      renew_after_fork(state);
      if (!state.stopped && state.requests.size() < kQueuedCancels && enqueue(state, cancel)) {
        if (state.idle < state.requests.size() && state.threads.size() < kCancelSenders) start_sender(state);
        cancel = nullptr;
      }
    }
    if (cancel != nullptr) {
      PQfreeCancel(cancel);
      return;
    }
    state.queued.notify_one();
  }

  void stop() noexcept {
    State& state = *state_;
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(state.mutex);
      renew_after_fork(state);
      state.stopped = true;
      threads.swap(state.threads);
    }
    state.queued.notify_all();
    for (std::thread& thread : threads) join_unless_self(thread);
  }

 private:
  // Guarded inside the fork gate: a forked child finds it whole.
  struct State {
    ForkSafeMutex mutex;
    ForkSafeConditionVariable queued;
    std::deque<PGcancel*> requests;
    std::vector<std::thread> threads;
    std::size_t idle = 0;  // senders waiting for a request
    bool stopped = false;
    std::uint64_t generation = fork_generation();  // of the senders and requests above
  };

  // In a forked child, on the first use there: the parent's senders do not exist here, and their
  // requests are the parent's to send; both are left behind. Needs the state's mutex.
  static void renew_after_fork(State& state) noexcept {
    const std::uint64_t now = fork_generation();
    if (state.generation == now) return;
    new (&state.requests) std::deque<PGcancel*>();  // NOLINT: the parent's are left as they are
    new (&state.threads) std::vector<std::thread>();
    state.idle = 0;
    state.generation = now;
  }

  static bool enqueue(State& state, PGcancel* cancel) noexcept {
    try {
      state.requests.push_back(cancel);
      return true;
    } catch (...) {
      return false;  // memory exhausted: dropped
    }
  }

  // Needs the state's mutex. A sender that cannot be started leaves the request to those running
  // (or to the one the next request starts).
  static void start_sender(State& state) noexcept {
    try {
      state.threads.reserve(state.threads.size() + 1);
      state.threads.emplace_back(engine_thread_body([&state] { serve(state); }));
    } catch (...) {
    }
  }

  static void serve(State& state) {
    prepare_thread_locals();
    std::unique_lock lock(state.mutex);
    for (;;) {
      ++state.idle;
      state.queued.wait(lock, [&] { return state.stopped || !state.requests.empty(); });
      --state.idle;
      if (state.requests.empty()) return;  // stopped, with every request sent
      PGcancel* cancel = state.requests.front();
      state.requests.pop_front();
      lock.unlock();
      char error[256];
      (void)PQcancel(cancel, error, sizeof error);  // a failure changes nothing: the connection is closed
      PQfreeCancel(cancel);
      lock.lock();
    }
  }

  std::unique_ptr<State> state_ = std::make_unique<State>();
};

// Never destroyed: its senders may still wait on a server when the process ends.
CancelSenders& senders() {
  static CancelSenders* const instance = new CancelSenders();
  return *instance;
}

}  // namespace

void send_cancel_request(pg_conn* conn) noexcept {
  if (conn == nullptr) return;
  if (PGcancel* cancel = PQgetCancel(conn)) senders().queue(cancel);
}

void stop_cancel_requests() noexcept { senders().stop(); }

}  // namespace quillmar::postgres
