#pragma once
// A one-shot signal that a coroutine awaits and any thread fires.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quillmar_core/cancel_token.hpp"

namespace quillmar {

// Copies share one signal. fire() is thread-safe and only the first call counts. wait() completes
// on the waiter's own executor once the signal has fired (at once when it has already), and keeps
// that executor's work count up meanwhile, so a run driven by io_context::run stays alive.
// One waiter at a time.
class AsyncSignal {
 public:
  AsyncSignal() : state_(std::make_shared<State>()) {}

  void fire() const {
    std::function<void()> resume;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->fired) return;
      state_->fired = true;
      resume = std::move(state_->resume);
    }
    if (resume) resume();
  }

  bool fired() const {
    std::lock_guard lock(state_->mutex);
    return state_->fired;
  }

  asio::awaitable<void> wait() const {
    // This frame keeps the state alive across the wait. The initiation captures only a plain
    // pointer: asio hands it to a coroutine by value, and GCC 12 may destroy such a by-value
    // coroutine argument twice, which would drop a shared owner too many.
    std::shared_ptr<State> owner = state_;
    State* state = owner.get();
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [state](auto handler) {
          using Handler = decltype(handler);
          auto work = std::make_shared<decltype(asio::make_work_guard(asio::get_associated_executor(handler)))>(
              asio::make_work_guard(asio::get_associated_executor(handler)));
          auto held = std::make_shared<Handler>(std::move(handler));
          std::function<void()> resume = [held, work]() {
            asio::post(work->get_executor(), [held]() { std::move (*held)(); });
            work->reset();
          };
          std::unique_lock lock(state->mutex);
          if (!state->fired) {
            state->resume = std::move(resume);
            return;
          }
          lock.unlock();
          resume();
        },
        asio::use_awaitable);
  }

 private:
  struct State {
    std::mutex mutex;
    bool fired = false;
    std::function<void()> resume;
  };
  std::shared_ptr<State> state_;
};

// Awaits `done`, firing it first when `token` is cancelled or `deadline` passes.
inline asio::awaitable<void> await_signal_or_stop(
    AsyncSignal done, std::shared_ptr<graph::CancelToken> token,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::uint64_t callback = 0;
  if (token) callback = token->on_cancel([done] { done.fire(); });
  std::optional<asio::steady_timer> timer;
  if (deadline) {
    timer.emplace(co_await asio::this_coro::executor, *deadline);
    timer->async_wait([done](const std::error_code& error) {
      if (!error) done.fire();
    });
  }
  co_await done.wait();
  if (timer) timer->cancel();
  if (token) token->remove_callback(callback);
}

}  // namespace quillmar
