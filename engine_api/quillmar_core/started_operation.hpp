#pragma once
// An asio operation started from a coroutine's body and awaited through an AsyncSignal.
//
// asio's use_awaitable starts an operation inside the coroutine's noexcept suspension, where a
// failure to start it ends the process: allocating the operation, registering a socket with the
// reactor, growing a timer queue, starting a resolver's thread. Started here instead, from the
// body with a plain handler, such a failure is an exception of the coroutine that asked, and the
// wait that follows allocates nothing where nothing may throw.
//
//   StartedOperation<std::error_code, std::size_t> read;
//   socket.async_read_some(buffer, read.handler());  // throws here when it cannot start
//   auto [error, bytes] = co_await read.wait();
//
// Nothing the waiting coroutine holds keeps the handler alive, so an operation that is destroyed
// instead of completing takes the coroutine with it, as with use_awaitable.
#include <exception>
#include <memory>
#include <new>
#include <system_error>
#include <optional>
#include <tuple>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/error.hpp>

#include "quillmar_core/async_signal.hpp"

namespace quillmar {

template <class... Results>
class StartedOperation {
 public:
  StartedOperation() : state_(std::make_shared<State>()), owner_(std::make_shared<Owner>(state_)) {}

  // The operation's completion handler; asked for once, when starting it. Called, it keeps what
  // the operation completed with and resumes the waiter (on the waiter's own executor). Dropped
  // uncalled by an exception (the operation could not start, or could not make what it completes
  // with, such as a resolver's results), it resumes the waiter to throw bad_alloc. Dropped
  // otherwise (the operation was destroyed: its io_context shut down), it drops the waiter as asio
  // would drop a coroutine awaiting the operation, and a wait not yet begun throws
  // operation_aborted. The waiter's stack holds the state, never the handler.
  auto handler() {
    return [owner = std::move(owner_)](Results... results) {
      owner->state->results.emplace(std::move(results)...);
      owner->state->done.fire();
    };
  }

  // What the operation completed with, once it has. One waiter.
  asio::awaitable<std::tuple<Results...>> wait() const {
    std::shared_ptr<State> state = state_;
    co_await state->done.wait();
    if (state->failed) throw std::bad_alloc();
    if (!state->results) throw std::system_error(asio::error::operation_aborted);
    co_return std::move(*state->results);
  }

 private:
  struct State {
    AsyncSignal done;
    std::optional<std::tuple<Results...>> results;
    bool failed = false;  // set before `done` fires
  };
  struct Owner {
    explicit Owner(std::shared_ptr<State> of) : state(std::move(of)) {}
    ~Owner() {
      if (state->results) return;
      if (std::uncaught_exceptions() > 0) {
        state->failed = true;
        state->done.fire();
      } else {
        state->done.abandon();
      }
    }
    std::shared_ptr<State> state;
  };

  std::shared_ptr<State> state_;
  std::shared_ptr<Owner> owner_;
};

}  // namespace quillmar
