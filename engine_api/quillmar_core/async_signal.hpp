#pragma once
// A one-shot signal that a coroutine awaits and any thread fires.
#include <chrono>
#include <cstdint>
#include <functional>
#include <type_traits>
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
#include "quillmar_core/resume_on.hpp"

namespace quillmar {

// Copies share one signal. fire() is thread-safe and only the first call counts. wait() completes
// on the waiter's own executor once the signal has fired (at once when it has already), and keeps
// that executor's work count up meanwhile, so a run driven by io_context::run stays alive.
// One waiter at a time.
//
// Neither throws where nothing may: the wait's initiation, which asio runs where an exception
// ends the process, allocates nothing (what it needs is made before, where a failure is the
// waiter's), and a fire whose hand-over to the waiter's executor fails for want of memory resumes
// the waiter on the firing thread instead of never.
class AsyncSignal {
 public:
  AsyncSignal() : state_(std::make_shared<State>()) {}

  void fire() const {
    std::shared_ptr<Parked> parked;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->fired) return;
      state_->fired = true;
      parked = std::move(state_->parked);
    }
    if (parked) resume(std::move(parked));
  }

  bool fired() const {
    std::lock_guard lock(state_->mutex);
    return state_->fired;
  }

  // Drops the waiter without resuming it, as asio drops a coroutine whose pending operation it
  // destroys (an io_context shut down with the operation in it): its stack is handed to its
  // executor to be destroyed. A later wait returns at once, as after fire().
  void abandon() const {
    std::shared_ptr<Parked> parked;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->fired) return;
      state_->fired = true;
      parked = std::move(state_->parked);
    }
    if (!parked || !parked->handler) return;
    // The waiter's own frame holds `parked`: the handler, which owns that frame's stack, is taken
    // out of it to be dropped.
    Handler dropped = std::move(*parked->handler);
    parked->handler.reset();
    parked->work.reset();
  }

  asio::awaitable<void> wait() const {
    // This frame keeps the state alive across the wait. The initiation captures only plain
    // pointers: asio hands it to a coroutine by value, and GCC 12 may destroy such a by-value
    // coroutine argument twice, which would drop a shared owner too many.
    std::shared_ptr<State> owner = state_;
    auto parked = std::make_shared<Parked>();
    State* state = owner.get();
    std::shared_ptr<Parked>* slot = &parked;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [state, slot](Handler handler) {
          Parked& waiter = **slot;
          waiter.work.emplace(asio::get_associated_executor(handler));
          waiter.handler.emplace(std::move(handler));
          std::unique_lock lock(state->mutex);
          if (!state->fired) {
            state->parked = *slot;
            return;
          }
          lock.unlock();
          resume(*slot);
        },
        asio::use_awaitable);
  }

 private:
  using Handler = asio::async_result<std::decay_t<decltype(asio::use_awaitable)>, void()>::handler_type;

  // A suspended waiter: its completion handler and the work count it keeps up.
  struct Parked {
    std::optional<Handler> handler;
    std::optional<asio::executor_work_guard<asio::any_io_executor>> work;
  };

  struct State {
    std::mutex mutex;
    bool fired = false;
    std::shared_ptr<Parked> parked;
  };

  static void resume(std::shared_ptr<Parked> parked) {
    const asio::any_io_executor executor = parked->work->get_executor();
    resume_on(executor, [parked]() {
      parked->work.reset();
      std::move (*parked->handler)();
    });
  }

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
