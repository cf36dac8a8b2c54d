#pragma once
// A run's calls into its checkpoint store: made under the run's store-wait bound, so the store's
// waits (a server, a pooled connection, a row lock, a busy file) end at the run's stop; a call that
// fails once the run has stopped fails with the run's own stop error (saying "outcome unknown" when
// the call gave up the answer of a commit it had sent). The writes that keep what the run got done
// are the exception: made under kept_work_wait, they outlive its stop.
#include <exception>
#include <utility>

#include <asio/awaitable.hpp>

#include "quillmar_core/graph/run_context.hpp"
#include "quillmar_core/graph/store_wait.hpp"

namespace quillmar::graph {

// Awaits the store operation that `start()` returns, started under `ctx`'s stop token and deadline.
// `start` must capture by reference only (it is copied into the coroutine).
template <class Start>
auto await_store(const RunContext& ctx, Start start) -> decltype(start()) {
  auto operation = [&] {
    StoreWaitScope bound(StoreWait{ctx.cancel_token, ctx.deadline});
    return start();
  }();
  std::exception_ptr failure;
  try {
    co_return co_await std::move(operation);
  } catch (...) {
    failure = std::current_exception();
  }
  if (ctx.stopped()) {
    try {
      std::rethrow_exception(failure);
    } catch (const StoreOutcomeUnknown&) {
      ctx.check_stop("while waiting for the checkpoint store to answer a commit: outcome unknown");
    } catch (...) {
      ctx.check_stop("while waiting for the checkpoint store");
    }
  }
  std::rethrow_exception(failure);
}

// Awaits the write that `start()` returns, started under kept_work_wait(since): the run's stop does
// not end it, the store's own time-out counted from `since` does. `start` must capture by reference
// only.
template <class Start>
auto await_kept_write(StoreWait::Clock::time_point since, Start start) -> decltype(start()) {
  auto operation = [&] {
    StoreWaitScope bound(kept_work_wait(since));
    return start();
  }();
  co_return co_await std::move(operation);
}

}  // namespace quillmar::graph
