#include "graph/engine/background_io.hpp"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <new>

#include "module/background_io_hold.hpp"
#include "module/python_entry.hpp"
#include "module/shutdown.hpp"
#include "quillmar_core/thread_pool.hpp"

namespace quillmar::pybind {

namespace {

// Runs spawned and not yet delivered. At shutdown every one is stopped, so that the runs stop at
// their next check and the queued ones never start.
class InFlightRuns {
 public:
  std::uint64_t add(std::shared_ptr<InFlightRun> run) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = next_id_++;
    runs_.emplace(id, std::move(run));
    return id;
  }

  void remove(std::uint64_t id) {
    std::shared_ptr<InFlightRun> run;  // released once the registry is unlocked
    std::lock_guard lock(mutex_);
    if (auto it = runs_.find(id); it != runs_.end()) {
      run = std::move(it->second);
      runs_.erase(it);
    }
  }

  // Stops run `id`, if it is in flight.
  void stop(std::uint64_t id) {
    std::shared_ptr<InFlightRun> run;
    {
      std::lock_guard lock(mutex_);
      if (auto it = runs_.find(id); it != runs_.end()) run = it->second;
    }
    if (run) run->stop();
  }

  // A fork holds the mutex. The child has none of the parent's runs: they go on in the parent.
  void before_fork() { mutex_.lock(); }
  void after_fork_in_parent() { mutex_.unlock(); }
  void after_fork_in_child() {
    // Made anew in place: the parent's entries are left behind, nothing allocated or freed.
    new (&runs_) std::unordered_map<std::uint64_t, std::shared_ptr<InFlightRun>>();
    mutex_.unlock();
  }

  void stop_all() {
    std::vector<std::shared_ptr<InFlightRun>> runs;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [id, run] : runs_) runs.push_back(run);
    }
    for (const auto& run : runs) run->stop();
  }

 private:
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::unordered_map<std::uint64_t, std::shared_ptr<InFlightRun>> runs_;
};

InFlightRuns& in_flight() {
  static InFlightRuns* const runs = [] {
    auto* made = new InFlightRuns();  // outlives static destruction
    pthread_atfork([] { in_flight().before_fork(); }, [] { in_flight().after_fork_in_parent(); },
                   [] { in_flight().after_fork_in_child(); });
    return made;
  }();
  return *runs;
}

// How long the context may take to stop when the atexit hook did not stop it.
constexpr auto kStopGrace = std::chrono::milliseconds(250);

// The one background I/O thread of the process: an io_context kept running by a work guard, on
// which every asynchronous run's coroutine is spawned. Started on first use, in each process: a
// forked child abandons the parent's (its thread does not exist there) and starts its own. Stopped
// from the module's atexit hook.
class BackgroundIoContext {
 public:
  // Calls start(io_context&) to spawn work on the context, starting it first when needed. Throws
  // once shutdown has begun. Called with the interpreter lock held.
  template <class Start>
  static void spawn(Start&& start) {
    BackgroundIoContext& context = instance();
    std::lock_guard lock(context.mutex_);
    if (context.stopped_)
      throw std::runtime_error("asynchronous runs are unavailable: the interpreter is shutting down");
    if (!context.state_) context.state_ = started();
    start(context.state_->io);
  }

  // Registers the stop of the context with the module's exit. At import.
  static void stop_at_exit() {
    add_shutdown_hook(ShutdownStage::Runs, [](ShutdownClock::time_point deadline) { instance().stop(deadline); });
  }

  BackgroundIoContext(const BackgroundIoContext&) = delete;
  BackgroundIoContext& operator=(const BackgroundIoContext&) = delete;

 private:
  struct State {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(io)};
    std::thread thread;
    std::mutex mutex;
    std::condition_variable cv;
    bool finished = false;
  };

  static BackgroundIoContext& instance() {
    static BackgroundIoContext context;
    return context;
  }

  // A fork holds the mutex, so that no spawn or stop is half done in the child's copy.
  BackgroundIoContext() {
    pthread_atfork([] { instance().mutex_.lock(); }, [] { instance().mutex_.unlock(); },
                   [] { instance().after_fork_in_child(); });
  }

  // Only reached when the atexit hook did not run (the process ends without finalising Python).
  ~BackgroundIoContext() { stop(ShutdownClock::now() + kStopGrace); }

  static std::unique_ptr<State> started() {
    auto state = std::make_unique<State>();
    State* raw = state.get();
    state->thread = start_thread("the engine's background I/O thread", [raw]() { run_thread(*raw); });
    return state;
  }

  // The parent's context, its queued runs and its thread (with the Python thread state the child's
  // interpreter has deleted) are left untouched; the next spawn starts a context of the child's own.
  void after_fork_in_child() {
    (void)state_.release();
    mutex_.unlock();
  }

  static void run_thread(State& state) {
    const BackgroundIoHold held(true);  // what Python code here starts must not wait for this thread
    {
      // One thread state for the thread's whole life, so that each Python call made here only
      // takes the lock instead of creating and destroying a thread state. Left to the interpreter
      // once the exit has begun.
      PythonLock lock(std::nothrow);
      if (lock.held()) lock.keep_thread_state();
    }
    serve_io_context(state.io);  // a failing handler does not end the thread that every run shares
    {
      std::lock_guard lock(state.mutex);
      state.finished = true;
    }
    state.cv.notify_all();
  }

  static bool wait_finished(State& state, ShutdownClock::time_point deadline) {
    std::unique_lock lock(state.mutex);
    return state.cv.wait_until(lock, deadline, [&] { return state.finished; });
  }

  // Stops the runs in flight, releases the work guard and stops the context: queued work never
  // starts, and the handler that is running ends (a run stopped by its token ends at its next
  // check). Then joins the thread. Work still referenced elsewhere (a run abandoned while a pool
  // job holds its coroutine, a thread blocked in Python past `deadline`) is left alive rather than
  // destroyed.
  void stop(ShutdownClock::time_point deadline) {
    std::unique_ptr<State> state;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      state = std::move(state_);
    }
    if (!state) return;
    in_flight().stop_all();
    state->guard.reset();
    state->io.stop();
    if (!wait_finished(*state, deadline)) {
      state->thread.detach();
      state.release();
      return;
    }
    state->thread.join();
    // Kept: a pool thread that has just handed a run's last step back may still hold a tracked
    // executor of the context, and the process is ending.
    (void)state.release();
  }

  std::mutex mutex_;  // guards state_ and stopped_: spawning against stopping
  std::unique_ptr<State> state_;
  bool stopped_ = false;
};

}  // namespace

std::uint64_t add_in_flight_run(std::shared_ptr<InFlightRun> run) { return in_flight().add(std::move(run)); }

void remove_in_flight_run(std::uint64_t id) { in_flight().remove(id); }

void stop_in_flight_run(std::uint64_t id) { in_flight().stop(id); }

void spawn_on_background_io(const std::function<void(asio::io_context&)>& start) {
  BackgroundIoContext::spawn(start);
}

void stop_background_io_at_exit() { BackgroundIoContext::stop_at_exit(); }

}  // namespace quillmar::pybind
