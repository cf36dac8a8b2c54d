#include "quillmar_core/stoppable_calls.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cxxabi.h>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "quillmar_core/cancel_token.hpp"
#include "quillmar_core/pool_size.hpp"
#include "quillmar_core/wait_watch.hpp"

namespace quillmar {
namespace {

using Clock = std::chrono::steady_clock;

// How long either side of a hand-over spins before it sleeps: long enough to cover the engine's
// work between two Python calls of a run, short enough to cost little when a call takes long.
constexpr auto kSpin = std::chrono::microseconds(50);

void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#else
  std::this_thread::yield();
#endif
}

// Spins until `ready()` or kSpin has passed; true when ready. After the first few microseconds it
// yields between looks, so that a thread waiting for this processor (the other side, or whatever
// that side waits for) is not kept from it. On a single processor the other side cannot run
// meanwhile, so nothing is spun there.
template <typename Ready>
bool spin_until(Ready&& ready) {
  static const bool worth_it = std::thread::hardware_concurrency() > 1;
  if (ready()) return true;
  if (!worth_it) return false;
  constexpr unsigned kBusyLooks = 64;
  for (unsigned i = 0; i < kBusyLooks; ++i) {
    cpu_relax();
    if (ready()) return true;
  }
  const Clock::time_point until = Clock::now() + kSpin;
  for (unsigned i = 1;; ++i) {
    std::this_thread::yield();
    if (ready()) return true;
    if ((i & 7) == 0 && Clock::now() >= until) return false;
  }
}

// One stoppable call, shared by the waiting thread and the helper that runs it. Its progress is
// one atomic state, so that a call that ends while its waiter spins takes no lock.
enum CallState : int { kHanded, kStarted, kDone, kDropped, kAbandoned };

struct Call {
  std::function<void()> job;
  std::atomic<int> state{kHanded};
  std::exception_ptr error;  // written before the state becomes kDone
  std::string what;          // written before the state becomes kAbandoned
  std::atomic<bool> sleeping{false};  // the waiter sleeps on `changed`
  std::mutex mutex;
  std::condition_variable changed;
  bool stopped = false;  // under the mutex: the stop fired while the waiter slept
};

// ---- what runs: the exit's count and the abandoned calls' list -----------------------------------

struct Running {
  std::atomic<std::size_t> count{0};  // jobs running, abandoned ones included
  std::atomic<bool> closed{false};    // the process is ending: calls run on their own thread
  std::atomic<std::size_t> limit{32};
  std::mutex mutex;                   // the list, and the exit's wait
  std::condition_variable idle;
  std::map<std::string, std::size_t> abandoned;  // what -> how many
  std::size_t abandoned_count = 0;
};

// A fork holds the mutex; the child runs none of its parent's jobs.
Running& running_jobs() {
  static Running* const state = [] {
    auto* made = new Running();
    pthread_atfork([] { running_jobs().mutex.lock(); }, [] { running_jobs().mutex.unlock(); },
                   [] {
                     Running& jobs = running_jobs();
                     jobs.count.store(0);
                     jobs.abandoned.clear();
                     jobs.abandoned_count = 0;
                     jobs.mutex.unlock();
                   });
    return made;
  }();
  return *state;
}

std::string abandoned_calls_text(const Running& jobs) {
  std::vector<std::pair<std::size_t, std::string>> kinds;
  for (const auto& [what, n] : jobs.abandoned) kinds.emplace_back(n, what);
  std::stable_sort(kinds.begin(), kinds.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  constexpr std::size_t kShown = 5;
  std::string text;
  for (std::size_t i = 0; i < kinds.size() && i < kShown; ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(kinds[i].first) + " in " + kinds[i].second;
  }
  if (kinds.size() > kShown) text += ", and " + std::to_string(kinds.size() - kShown) + " more places";
  return text;
}

void list_abandoned(const std::string& what) {
  Running& jobs = running_jobs();
  std::lock_guard lock(jobs.mutex);
  ++jobs.abandoned[what];
  ++jobs.abandoned_count;
}

void unlist_abandoned(const std::string& what) {
  Running& jobs = running_jobs();
  std::lock_guard lock(jobs.mutex);
  auto kind = jobs.abandoned.find(what);
  if (kind != jobs.abandoned.end() && --kind->second == 0) jobs.abandoned.erase(kind);
  if (jobs.abandoned_count > 0) --jobs.abandoned_count;
}

// Runs a handed-over call on its helper. The waiter hears of the end however the job ends, a
// thread cancelled at exit included; what the job holds goes before.
void run_call(Call& call) {
  int handed = kHanded;
  if (!call.state.compare_exchange_strong(handed, kStarted)) return;  // dropped: the waiter has left
  Running& jobs = running_jobs();
  jobs.count.fetch_add(1);
  struct Ended {
    Call& call;
    std::exception_ptr error;
    ~Ended() {
      call.job = nullptr;
      call.error = error;
      int started = kStarted;
      if (!call.state.compare_exchange_strong(started, kDone)) {
        // Abandoned: the waiter listed it before it left.
        unlist_abandoned(call.what);
        call.state.store(kDone);
      } else if (call.sleeping.load()) {
        std::lock_guard lock(call.mutex);
        call.changed.notify_all();
      }
      Running& jobs = running_jobs();
      if (jobs.count.fetch_sub(1) == 1 && jobs.closed.load()) {
        std::lock_guard lock(jobs.mutex);
        jobs.idle.notify_all();
      }
    }
  };
  Ended ended{call, nullptr};
  try {
    call.job();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    ended.error = std::current_exception();
  }
}

// ---- helpers -------------------------------------------------------------------------------------

// The thread that makes the stoppable calls of one engine thread, one at a time, as that thread
// would have made them itself. A helper whose call was abandoned is retired: it ends once that call
// returns, and the engine thread gets a new helper for its next call.
struct Helper {
  std::shared_ptr<Call> handed;      // written before `pending` is set, taken after it is seen
  std::atomic<bool> pending{false};  // a call was handed over, or the helper retired
  std::atomic<bool> retired{false};
  std::atomic<bool> parked{false};   // asleep on `wake`
  std::mutex mutex;
  std::condition_variable wake;

  void notify() {
    pending.store(true);
    if (parked.load()) {
      std::lock_guard lock(mutex);
      wake.notify_one();
    }
  }

  void hand_over(std::shared_ptr<Call> call) {
    handed = std::move(call);
    notify();
  }

  void retire() {
    retired.store(true);
    notify();
  }
};

void serve(std::shared_ptr<Helper> self) {
  for (;;) {
    if (!spin_until([&] { return self->pending.load(std::memory_order_acquire); })) {
      std::unique_lock lock(self->mutex);
      self->parked.store(true);
      while (!self->pending.load()) self->wake.wait(lock);
      self->parked.store(false);
    }
    std::shared_ptr<Call> call = std::move(self->handed);
    self->pending.store(false);
    if (call) run_call(*call);
    if (self->retired.load()) return;
  }
}

// Counts forks: a child has none of its parent's helper threads.
std::atomic<std::uint64_t> fork_generation{0};

struct HelperSlot {
  std::shared_ptr<Helper> helper;
  std::uint64_t generation = 0;

  ~HelperSlot() {
    if (helper && generation == fork_generation.load()) helper->retire();
  }

  // The calling thread's helper, made when it has none; null when the system cannot start a thread
  // now (out of memory or of threads).
  Helper* get() {
    static const bool counted = [] {
      pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1); });
      return true;
    }();
    (void)counted;
    const std::uint64_t now = fork_generation.load();
    if (helper && generation != now) new std::shared_ptr<Helper>(std::move(helper));  // NOLINT: the parent's, left behind
    if (!helper) {
      {
        Running& jobs = running_jobs();
        std::lock_guard lock(jobs.mutex);
        const std::size_t limit = jobs.limit.load();
        if (jobs.abandoned_count >= limit)
          throw AbandonedCallsError(
              std::to_string(jobs.abandoned_count) + " calls that stopped runs walked away from are still running (" +
              abandoned_calls_text(jobs) + "); a stopped run leaves such a call to finish on a thread of its own, and at "
              "most " + std::to_string(limit) + " may, so no more calls start on a new thread until they end "
              "(set_max_abandoned_calls changes the limit)");
      }
      auto made = std::make_shared<Helper>();
      try {
        std::thread(serve, made).detach();
      } catch (const std::system_error&) {
        return nullptr;
      }
      helper = std::move(made);
      generation = now;
    }
    return helper.get();
  }
};

thread_local HelperSlot helper_slot;

bool past(const std::optional<Clock::time_point>& deadline) { return deadline && Clock::now() >= *deadline; }

}  // namespace

StoppableCallEnd call_unless_stopped(std::function<void()> job, const std::shared_ptr<graph::CancelToken>& stop,
                                     std::optional<Clock::time_point> deadline,
                                     const std::function<std::string()>& what) {
  if ((stop && stop->is_cancelled()) || past(deadline)) return StoppableCallEnd::NotStarted;
  if (running_jobs().closed.load()) {
    job();
    return StoppableCallEnd::Finished;
  }
  Helper* const made = helper_slot.get();
  if (!made) {
    // No thread to walk away from: the call is made here, as where nothing but Ctrl-C stops a run.
    job();
    return StoppableCallEnd::Finished;
  }
  Helper& helper = *made;
  auto call = std::make_shared<Call>();
  call->job = std::move(job);
  helper.hand_over(call);

  auto finished = [&] {
    if (call->error) std::rethrow_exception(call->error);
    return StoppableCallEnd::Finished;
  };
  if (spin_until([&] { return call->state.load(std::memory_order_acquire) == kDone || (stop && stop->is_cancelled()); }) &&
      call->state.load(std::memory_order_acquire) == kDone)
    return finished();

  // Named before any lock is taken: naming may take locks of its own.
  std::string named;
  try {
    if (what) named = what();
  } catch (...) {
  }
  if (named.empty()) named = "a call";

  std::uint64_t callback = 0;
  if (stop) callback = stop->on_cancel([call] {
    std::lock_guard lock(call->mutex);
    call->stopped = true;
    call->changed.notify_all();
  });
  WaitWatch* watch = current_wait_watch();
  {
    std::unique_lock lock(call->mutex);
    for (;;) {
      call->sleeping.store(true);
      if (call->state.load() == kDone || call->stopped || (stop && stop->is_cancelled()) || past(deadline)) break;
      Clock::time_point until = Clock::now() + kWaitWatchInterval;
      if (deadline) until = std::min(until, *deadline);
      call->changed.wait_until(lock, until);
      call->sleeping.store(false);
      if (watch && call->state.load() != kDone) {
        lock.unlock();
        watch->check();  // Ctrl-C cancels the watch's token, which stops the run's
        lock.lock();
        if (watch->stop_token()->is_cancelled()) call->stopped = true;
      }
    }
    call->sleeping.store(false);
  }
  if (stop) stop->remove_callback(callback);

  int state = kHanded;
  if (call->state.compare_exchange_strong(state, kDropped)) {
    helper.retire();  // it may be about to take the dropped call: a new helper is as cheap
    helper_slot.helper.reset();
    return StoppableCallEnd::NotStarted;
  }
  if (state == kDone) return finished();
  // Started: listed before it is marked abandoned, so that its helper, ending, finds it listed.
  call->what = std::move(named);
  list_abandoned(call->what);
  if (!call->state.compare_exchange_strong(state, kAbandoned)) {
    unlist_abandoned(call->what);  // it ended meanwhile
    return finished();
  }
  // Busy with the abandoned call: the next call of this thread gets a helper of its own.
  helper.retire();
  helper_slot.helper.reset();
  return StoppableCallEnd::Abandoned;
}

std::size_t max_abandoned_calls() noexcept { return running_jobs().limit.load(); }

void set_max_abandoned_calls(std::size_t limit) {
  if (limit < 1) throw std::invalid_argument("the limit of abandoned calls must be at least 1, not 0");
  check_pool_size(limit, "the limit of abandoned calls");
  running_jobs().limit.store(limit);
}

std::size_t abandoned_calls_running() noexcept {
  Running& jobs = running_jobs();
  std::lock_guard lock(jobs.mutex);
  return jobs.abandoned_count;
}

bool close_stoppable_calls(Clock::time_point deadline) {
  Running& jobs = running_jobs();
  std::unique_lock lock(jobs.mutex);
  jobs.closed.store(true);
  return jobs.idle.wait_until(lock, deadline, [&] { return jobs.count.load() == 0; });
}

}  // namespace quillmar
