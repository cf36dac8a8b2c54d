/*
 * Runs a job on another executor while a coroutine waits on an AsyncSignal the job fires at its
 * end. Job and waiter share an Outcome, whose started and dropped flags settle, under its mutex,
 * whether a job the waiter gave up on ever runs. await_offloaded gives up at cancellation or
 * deadline, await_job always waits, and await_job_started_by gives up only if the job has not
 * started in time.
 */
#include "quillmar_core/offload.hpp"

#include <chrono>
#include <cxxabi.h>
#include <condition_variable>
#include <exception>
#include <mutex>

#include <asio/post.hpp>

#include "quillmar_core/async_signal.hpp"
#include "quillmar_core/cancel_token.hpp"
#include "quillmar_core/errors.hpp"

namespace quillmar {
namespace {

using Clock = std::chrono::steady_clock;

struct Outcome {
  std::mutex mutex;
  bool started = false;
  bool dropped = false;  // the wait ended before the job started: it never will
  bool done = false;
  std::string value;
  std::exception_ptr error;
};

}  // namespace

asio::awaitable<std::string> await_offloaded(asio::any_io_executor executor, std::function<std::string()> job,
                                             ToolExecutionContext context, std::string what) {
  const auto& token = context.cancel_token;
  // When already stopped, the job is never posted.
  if ((token && token->is_cancelled()) || (context.deadline && Clock::now() >= *context.deadline))
    throw stopped_before(context, what);

  auto outcome = std::make_shared<Outcome>();
  AsyncSignal finished;
  // The job keeps the call's occupancy until it ends, however long after the wait.
  asio::post(executor, [outcome, finished, job = std::move(job), occupancy = context.occupancy]() {
    {
      std::lock_guard lock(outcome->mutex);
      // The waiter sets dropped under this same lock, so the job either starts before the waiter
      // gives up or never runs.
      if (outcome->dropped) return;
      outcome->started = true;
    }
    std::string value;
    std::exception_ptr error;
    try {
      value = job();
    } catch (const abi::__forced_unwind&) {
      throw;  // the thread is being ended: it must unwind
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard lock(outcome->mutex);
      outcome->done = true;
      outcome->value = std::move(value);
      outcome->error = error;
    }
    finished.fire();
  });

  co_await await_signal_or_stop(finished, token, context.deadline);

  {
    std::lock_guard lock(outcome->mutex);
    if (outcome->done) {
      if (outcome->error) std::rethrow_exception(outcome->error);
      co_return std::move(outcome->value);
    }
    // A job not yet started is marked dropped so it never runs, and the call reports stopping
    // before the work. A job started but not done runs on with its result discarded, and the call
    // reports stopping during it.
    if (!outcome->started) {
      outcome->dropped = true;
      throw stopped_before(context, what);
    }
  }
  throw stopped_while(context, what);
}

asio::awaitable<void> await_job(asio::any_io_executor executor, std::function<void()> job) {
  // The job writes any failure into shared storage, which the coroutine reads after the signal
  // fires.
  auto failure = std::make_shared<std::exception_ptr>();
  AsyncSignal finished;
  asio::post(executor, [failure, finished, job = std::move(job)]() {
    try {
      job();
    } catch (const abi::__forced_unwind&) {
      throw;  // the thread is being ended: it must unwind
    } catch (...) {
      *failure = std::current_exception();
    }
    finished.fire();
  });
  co_await finished.wait();
  if (*failure) std::rethrow_exception(*failure);
}

asio::awaitable<void> await_job_started_by(asio::any_io_executor executor, std::function<void()> job,
                                           Clock::time_point start_by, std::function<std::exception_ptr()> late) {
  auto outcome = std::make_shared<Outcome>();
  AsyncSignal started_or_late;  // fired by the job as it starts, or by the wait at `start_by`
  AsyncSignal finished;
  asio::post(executor, [outcome, started_or_late, finished, job = std::move(job)]() {
    {
      std::lock_guard lock(outcome->mutex);
      if (outcome->dropped) return;
      outcome->started = true;
    }
    started_or_late.fire();
    try {
      job();
    } catch (const abi::__forced_unwind&) {
      throw;  // the thread is being ended: it must unwind
    } catch (...) {
      outcome->error = std::current_exception();
    }
    finished.fire();
  });
  // With a null token, only start_by ends this wait early. A job that starts after start_by but
  // before the lock below still counts as started and is awaited.
  co_await await_signal_or_stop(started_or_late, nullptr, start_by);
  {
    std::lock_guard lock(outcome->mutex);
    if (!outcome->started) {
      outcome->dropped = true;
      std::rethrow_exception(late());
    }
  }
  // Once started, the job is awaited to its end, however long after start_by that is.
  co_await finished.wait();
  if (outcome->error) std::rethrow_exception(outcome->error);
}

}  // namespace quillmar
