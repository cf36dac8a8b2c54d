#include "quillmar_core/offload.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cxxabi.h>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/post.hpp>

#include "quillmar_core/async_signal.hpp"
#include "quillmar_core/cancel_token.hpp"
#include "quillmar_core/errors.hpp"
#include "quillmar_core/wait_watch.hpp"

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

// ---- companion threads --------------------------------------------------------------------------

// The thread that makes the stoppable calls of one engine thread, one at a time, as that thread
// would have made them itself. A companion whose call was abandoned is retired: it ends once that
// call returns, and the engine thread gets a new one for its next call.
struct Companion {
  std::mutex mutex;
  std::condition_variable wake;
  std::function<void()> job;
  bool retired = false;

  void retire() {
    std::lock_guard lock(mutex);
    retired = true;
    wake.notify_all();
  }
};

void serve(std::shared_ptr<Companion> self) {
  std::unique_lock lock(self->mutex);
  for (;;) {
    self->wake.wait(lock, [&] { return self->job || self->retired; });
    if (!self->job) return;
    std::function<void()> job = std::move(self->job);
    self->job = nullptr;
    lock.unlock();
    job();  // the jobs handed here keep their own outcome
    job = nullptr;
    lock.lock();
  }
}

// Counts forks: a child has none of its parent's companion threads.
std::atomic<std::uint64_t> fork_generation{0};

struct CompanionSlot {
  std::shared_ptr<Companion> companion;
  std::uint64_t generation = 0;

  ~CompanionSlot() {
    if (companion && generation == fork_generation.load()) companion->retire();
  }

  Companion& get() {
    static const bool counted = [] {
      pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1); });
      return true;
    }();
    (void)counted;
    const std::uint64_t now = fork_generation.load();
    if (companion && generation != now) new std::shared_ptr<Companion>(std::move(companion));  // NOLINT: the parent's, left behind
    if (!companion) {
      auto made = std::make_shared<Companion>();
      std::thread(serve, made).detach();
      companion = std::move(made);
      generation = now;
    }
    return *companion;
  }
};

thread_local CompanionSlot companion_slot;

// The jobs of stoppable calls that run, for the process's exit to wait on.
struct Running {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t count = 0;
  bool closed = false;  // the process is ending: calls run on their own thread
};

// A fork holds the mutex; the child runs none of its parent's jobs.
Running& running_jobs() {
  static Running* const state = [] {
    auto* made = new Running();
    pthread_atfork([] { running_jobs().mutex.lock(); }, [] { running_jobs().mutex.unlock(); },
                   [] {
                     running_jobs().count = 0;
                     running_jobs().mutex.unlock();
                   });
    return made;
  }();
  return *state;
}

}  // namespace

asio::awaitable<std::string> await_offloaded(asio::any_io_executor executor, std::function<std::string()> job,
                                             ToolExecutionContext context, std::string what) {
  const auto& token = context.cancel_token;
  if ((token && token->is_cancelled()) || (context.deadline && Clock::now() >= *context.deadline))
    throw stopped_before(context, what);

  auto outcome = std::make_shared<Outcome>();
  AsyncSignal finished;
  // The job keeps the call's occupancy until it ends, however long after the wait.
  asio::post(executor, [outcome, finished, job = std::move(job), occupancy = context.occupancy]() {
    {
      std::lock_guard lock(outcome->mutex);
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
    if (!outcome->started) {
      outcome->dropped = true;
      throw stopped_before(context, what);
    }
  }
  throw stopped_while(context, what);
}

asio::awaitable<void> await_job(asio::any_io_executor executor, std::function<void()> job) {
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

StoppableCallEnd call_unless_stopped(std::function<void()> job, const std::shared_ptr<graph::CancelToken>& stop,
                                     std::optional<Clock::time_point> deadline) {
  struct Call {
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool dropped = false;
    bool done = false;
    bool stopped = false;
    std::exception_ptr error;
  };
  if ((stop && stop->is_cancelled()) || (deadline && Clock::now() >= *deadline)) return StoppableCallEnd::NotStarted;
  Running& jobs = running_jobs();
  {
    std::unique_lock lock(jobs.mutex);
    if (jobs.closed) {
      lock.unlock();
      job();
      return StoppableCallEnd::Finished;
    }
  }
  auto call = std::make_shared<Call>();
  Companion& companion = companion_slot.get();
  {
    std::lock_guard lock(companion.mutex);
    companion.job = [call, job = std::move(job)]() mutable {
      {
        std::lock_guard lock(call->mutex);
        if (call->dropped) return;
        call->started = true;
      }
      {
        std::lock_guard lock(running_jobs().mutex);
        ++running_jobs().count;
      }
      // The waiter hears of the end however the job ends, a thread cancelled at exit included.
      struct Ended {
        Call& call;
        std::exception_ptr error;
        ~Ended() {
          {
            std::lock_guard lock(call.mutex);
            call.done = true;
            call.error = error;
            call.changed.notify_all();
          }
          Running& jobs = running_jobs();
          std::lock_guard lock(jobs.mutex);
          if (--jobs.count == 0) jobs.idle.notify_all();
        }
      };
      Ended ended{*call, nullptr};
      try {
        job();
      } catch (const abi::__forced_unwind&) {
        throw;
      } catch (...) {
        ended.error = std::current_exception();
      }
      job = nullptr;  // what the job holds goes before the waiter hears of its end
    };
    companion.wake.notify_one();
  }
  std::uint64_t callback = 0;
  if (stop) callback = stop->on_cancel([call] {
    std::lock_guard lock(call->mutex);
    call->stopped = true;
    call->changed.notify_all();
  });
  WaitWatch* watch = current_wait_watch();
  std::unique_lock lock(call->mutex);
  for (;;) {
    if (call->done || call->stopped || (deadline && Clock::now() >= *deadline)) break;
    Clock::time_point until = Clock::now() + kWaitWatchInterval;
    if (deadline) until = std::min(until, *deadline);
    call->changed.wait_until(lock, until);
    if (watch && !call->done) {
      lock.unlock();
      watch->check();  // Ctrl-C cancels the watch's token, which stops the run's
      lock.lock();
      if (watch->stop_token()->is_cancelled()) call->stopped = true;
    }
  }
  const bool done = call->done;
  const bool started = call->started;
  if (!done && !started) call->dropped = true;
  if (!done) {
    // Busy with the abandoned call: the next call of this thread gets a companion of its own.
    companion.retire();
    companion_slot.companion.reset();
  }
  const std::exception_ptr error = call->error;
  lock.unlock();
  if (stop) stop->remove_callback(callback);
  if (done) {
    if (error) std::rethrow_exception(error);
    return StoppableCallEnd::Finished;
  }
  return started ? StoppableCallEnd::Abandoned : StoppableCallEnd::NotStarted;
}

bool close_stoppable_calls(std::chrono::steady_clock::time_point deadline) {
  Running& jobs = running_jobs();
  std::unique_lock lock(jobs.mutex);
  jobs.closed = true;
  return jobs.idle.wait_until(lock, deadline, [&] { return jobs.count == 0; });
}

}  // namespace quillmar
