#include "quillmar_core/stoppable_calls.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cxxabi.h>
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "quillmar_core/cancel_token.hpp"
#include "quillmar_core/pool_owner.hpp"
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
  std::shared_ptr<PoolOwner> owner;  // whose place the call holds until it ends
};

// ---- places: the calls on helpers, by owner ------------------------------------------------------

struct Places {
  std::atomic<std::size_t> count{0};  // jobs running, abandoned ones included, for the exit
  std::atomic<bool> closed{false};    // the process is ending: calls run on their own thread
  std::atomic<std::size_t> limit{32};  // an owner's places
  std::atomic<std::size_t> placed{0};  // the process's places taken
  std::atomic<std::size_t> waiting{0};  // callers waiting for a place
  std::mutex mutex;                     // the abandoned calls' counts and lists, the waits
  std::condition_variable freed;        // a place came free, or a placed call was abandoned
  std::condition_variable idle;         // the exit's wait
  std::size_t abandoned = 0;            // the process's abandoned calls
};

// A fork holds the mutex; the child runs none of its parent's jobs (their owners forget them too).
Places& places() {
  static Places* const state = [] {
    auto* made = new Places();
    pthread_atfork([] { places().mutex.lock(); }, [] { places().mutex.unlock(); },
                   [] {
                     Places& all = places();
                     all.count.store(0);
                     all.placed.store(0);
                     all.waiting.store(0);
                     all.abandoned = 0;
                     all.mutex.unlock();
                   });
    return made;
  }();
  return *state;
}

// The account of calls made for no owner.
const std::shared_ptr<PoolOwner>& ownerless() {
  static const std::shared_ptr<PoolOwner>* const owner = new std::shared_ptr<PoolOwner>(
      std::make_shared<PoolOwner>("calls made for no owner"));
  return *owner;
}

// Takes a place of the owner's and of the process's, if both have one free.
bool take_place(PoolOwner::CallShare& share) {
  Places& all = places();
  const std::size_t limit = all.limit.load(std::memory_order_relaxed);
  std::size_t mine = share.placed.load(std::memory_order_relaxed);
  do {
    if (mine >= limit) return false;
  } while (!share.placed.compare_exchange_weak(mine, mine + 1));
  std::size_t process = all.placed.load(std::memory_order_relaxed);
  do {
    if (process >= kMaxAbandonedCallsInProcess) {
      share.placed.fetch_sub(1);
      return false;
    }
  } while (!all.placed.compare_exchange_weak(process, process + 1));
  return true;
}

void give_place_back(PoolOwner::CallShare& share) {
  Places& all = places();
  share.placed.fetch_sub(1);
  all.placed.fetch_sub(1);
  if (all.waiting.load() > 0) {
    std::lock_guard lock(all.mutex);
    all.freed.notify_all();
  }
}

std::string where_text(const std::map<std::string, std::size_t>& where) {
  std::vector<std::pair<std::size_t, std::string>> kinds;
  for (const auto& [what, n] : where) kinds.emplace_back(n, what);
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

// Why a call of `owner` gets no place, when its abandoned calls (or the process's) take them all;
// empty while a place may still come free. Needs the mutex.
std::string refusal(const PoolOwner& owner) {
  const Places& all = places();
  const std::size_t limit = all.limit.load();
  const PoolOwner::CallShare& share = owner.calls;
  if (share.abandoned >= limit)
    return std::to_string(share.abandoned) + " calls that stopped runs of " + owner.name() +
           " walked away from are still running (" + where_text(share.where) +
           "); a stopped run leaves such a call to finish on a thread of its own, and each owner may have at most " +
           std::to_string(limit) + ", so its calls start on no new thread until they end "
           "(set_max_abandoned_calls changes the limit)";
  if (all.abandoned >= kMaxAbandonedCallsInProcess) {
    std::string mine = share.abandoned == 0 ? std::string("none of them of ") + owner.name()
                                            : std::to_string(share.abandoned) + " of them of " + owner.name() +
                                                  " (" + where_text(share.where) + ")";
    return std::to_string(all.abandoned) + " calls that stopped runs walked away from are still running in the process (" +
           mine + "), as many as it allows; no call starts on a new thread until some end";
  }
  return std::string();
}

void list_abandoned(PoolOwner& owner, const std::string& what) {
  Places& all = places();
  std::lock_guard lock(all.mutex);
  ++owner.calls.where[what];
  ++owner.calls.abandoned;
  ++all.abandoned;
  all.freed.notify_all();  // a waiter of this owner may now be refused
}

void unlist_abandoned(PoolOwner& owner, const std::string& what) {
  Places& all = places();
  std::lock_guard lock(all.mutex);
  auto& where = owner.calls.where;
  auto kind = where.find(what);
  if (kind != where.end() && --kind->second == 0) where.erase(kind);
  if (owner.calls.abandoned > 0) --owner.calls.abandoned;
  if (all.abandoned > 0) --all.abandoned;
}

// Runs a handed-over call on its helper. The waiter hears of the end however the job ends, a
// thread cancelled at exit included; what the job holds goes before, and the call's place is given
// back once its end is known, so that it is never abandoned without one.
void run_call(Call& call) {
  int handed = kHanded;
  if (!call.state.compare_exchange_strong(handed, kStarted)) return;  // dropped: the waiter has left
  places().count.fetch_add(1);
  struct Ended {
    Call& call;
    std::exception_ptr error;
    ~Ended() {
      call.job = nullptr;
      call.error = error;
      std::shared_ptr<PoolOwner> owner = call.owner;
      int started = kStarted;
      if (!call.state.compare_exchange_strong(started, kDone)) {
        // Abandoned: the waiter listed it before it left.
        unlist_abandoned(*owner, call.what);
        call.state.store(kDone);
      } else if (call.sleeping.load()) {
        std::lock_guard lock(call.mutex);
        call.changed.notify_all();
      }
      give_place_back(owner->calls);
      Places& all = places();
      if (all.count.fetch_sub(1) == 1 && all.closed.load()) {
        std::lock_guard lock(all.mutex);
        all.idle.notify_all();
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
      auto made = std::make_shared<Helper>();
      try {
        std::thread(serve, made).detach();
      } catch (const std::system_error&) {
        return nullptr;
      } catch (const std::bad_alloc&) {
        return nullptr;
      }
      helper = std::move(made);
      generation = now;
    }
    return helper.get();
  }
};

// The calling thread's slot. A thread-local object with a destructor registers it at the thread's
// first use, which ends the process when that cannot allocate: the slot is made on the heap and
// kept under a pthread key, whose destructor retires its helper as the thread ends.
thread_local HelperSlot* helper_slot = nullptr;

struct SlotKey {
  pthread_key_t key{};
  bool made = false;
};

const SlotKey& slot_key() {
  static const SlotKey key = [] {
    SlotKey made;
    made.made = pthread_key_create(&made.key, [](void* slot) { delete static_cast<HelperSlot*>(slot); }) == 0;
    return made;
  }();
  return key;
}

// Null when no slot can be had (no memory, or no pthread key left).
HelperSlot* own_helper_slot() noexcept {
  if (helper_slot != nullptr) return helper_slot;
  const SlotKey& key = slot_key();
  if (!key.made) return nullptr;
  auto* slot = new (std::nothrow) HelperSlot();
  if (slot == nullptr) return nullptr;
  if (pthread_setspecific(key.key, slot) != 0) {
    delete slot;
    return nullptr;
  }
  helper_slot = slot;
  return slot;
}

bool past(const std::optional<Clock::time_point>& deadline) { return deadline && Clock::now() >= *deadline; }

bool stopped(const CallStop& stop) { return (stop.token && stop.token->is_cancelled()) || past(stop.deadline); }

// Waits for a place of the owner's while one of its calls may still give one back; false when the
// stop came first. Throws AbandonedCallsError once the owner's abandoned calls (or the process's)
// take every place.
bool wait_for_place(PoolOwner& owner, const CallStop& stop) {
  Places& all = places();
  std::uint64_t callback = 0;
  if (stop.token) callback = stop.token->on_cancel([] {
    std::lock_guard lock(places().mutex);
    places().freed.notify_all();
  });
  struct Waiting {
    const CallStop& stop;
    std::uint64_t callback;
    Waiting(const CallStop& stop, std::uint64_t callback) : stop(stop), callback(callback) { places().waiting.fetch_add(1); }
    ~Waiting() {
      places().waiting.fetch_sub(1);
      if (callback) stop.token->remove_callback(callback);
    }
  } waiting(stop, callback);
  WaitWatch* watch = current_wait_watch();
  std::unique_lock lock(all.mutex);
  for (;;) {
    if (take_place(owner.calls)) return true;
    if (stopped(stop)) return false;
    const std::string refused = refusal(owner);
    if (!refused.empty()) throw AbandonedCallsError(refused);
    Clock::time_point until = Clock::now() + kWaitWatchInterval;
    if (stop.deadline) until = std::min(until, *stop.deadline);
    all.freed.wait_until(lock, until);
    if (watch) {
      lock.unlock();
      watch->check();  // Ctrl-C cancels the watch's token, which stops the run's
      lock.lock();
      if (watch->stop_token()->is_cancelled()) return false;
    }
  }
}

std::string named(const std::function<std::string()>& what) {
  std::string name;
  try {
    if (what) name = what();
  } catch (...) {
  }
  return name.empty() ? std::string("a call") : name;
}

}  // namespace

StoppableCallEnd call_unless_stopped(std::function<void()> job, const CallStop& stop,
                                     const std::function<std::string()>& what) {
  if (stopped(stop)) return StoppableCallEnd::NotStarted;
  Places& all = places();
  if (all.closed.load()) {
    job();
    return StoppableCallEnd::Finished;
  }
  // A run only Ctrl-C can stop loses nothing but that when the call is made here.
  const bool may_call_here = stop.sources == StopSources::SignalsOnly;
  const std::shared_ptr<PoolOwner>& owner = stop.owner ? stop.owner : ownerless();
  if (!take_place(owner->calls)) {
    if (may_call_here) {
      job();
      return StoppableCallEnd::Finished;
    }
    if (!wait_for_place(*owner, stop)) return StoppableCallEnd::NotStarted;
  }
  Helper* made = nullptr;
  try {
    if (HelperSlot* slot = own_helper_slot()) made = slot->get();
  } catch (...) {
    give_place_back(owner->calls);
    throw;
  }
  if (!made) {
    give_place_back(owner->calls);
    if (may_call_here) {
      job();
      return StoppableCallEnd::Finished;
    }
    throw HelperThreadUnavailable(named(what) + " was not called: its run can be stopped, so the call needs a thread "
                                  "to run on while the run waits, and none could be started (the process's memory "
                                  "or threads are exhausted)");
  }
  Helper& helper = *made;
  std::shared_ptr<Call> call;
  try {
    call = std::make_shared<Call>();
    call->job = std::move(job);
    call->owner = owner;
  } catch (...) {
    give_place_back(owner->calls);
    throw;
  }
  helper.hand_over(call);
  const std::shared_ptr<graph::CancelToken>& token = stop.token;

  auto finished = [&] {
    if (call->error) std::rethrow_exception(call->error);
    return StoppableCallEnd::Finished;
  };
  if (spin_until([&] { return call->state.load(std::memory_order_acquire) == kDone || (token && token->is_cancelled()); }) &&
      call->state.load(std::memory_order_acquire) == kDone)
    return finished();

  // Named before any lock is taken: naming may take locks of its own.
  std::string name = named(what);

  std::uint64_t callback = 0;
  if (token) callback = token->on_cancel([call] {
    std::lock_guard lock(call->mutex);
    call->stopped = true;
    call->changed.notify_all();
  });
  WaitWatch* watch = current_wait_watch();
  {
    std::unique_lock lock(call->mutex);
    for (;;) {
      call->sleeping.store(true);
      if (call->state.load() == kDone || call->stopped || stopped(stop)) break;
      Clock::time_point until = Clock::now() + kWaitWatchInterval;
      if (stop.deadline) until = std::min(until, *stop.deadline);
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
  if (token) token->remove_callback(callback);

  int state = kHanded;
  if (call->state.compare_exchange_strong(state, kDropped)) {
    give_place_back(owner->calls);  // the helper never takes a dropped call
    helper.retire();  // it may be about to take the dropped call: a new helper is as cheap
    helper_slot->helper.reset();
    return StoppableCallEnd::NotStarted;
  }
  if (state == kDone) return finished();
  // Started: listed before it is marked abandoned, so that its helper, ending, finds it listed.
  call->what = std::move(name);
  list_abandoned(*owner, call->what);
  if (!call->state.compare_exchange_strong(state, kAbandoned)) {
    unlist_abandoned(*owner, call->what);  // it ended meanwhile
    return finished();
  }
  // Busy with the abandoned call: the next call of this thread gets a helper of its own.
  helper.retire();
  helper_slot->helper.reset();
  return StoppableCallEnd::Abandoned;
}

std::size_t max_abandoned_calls() noexcept { return places().limit.load(); }

void set_max_abandoned_calls(std::size_t limit) {
  if (limit < 1) throw std::invalid_argument("the limit of abandoned calls must be at least 1, not 0");
  check_pool_size(limit, "the limit of abandoned calls");
  Places& all = places();
  all.limit.store(limit);
  std::lock_guard lock(all.mutex);
  all.freed.notify_all();
}

std::size_t abandoned_calls_running() noexcept {
  Places& all = places();
  std::lock_guard lock(all.mutex);
  return all.abandoned;
}

bool close_stoppable_calls(Clock::time_point deadline) {
  Places& all = places();
  std::unique_lock lock(all.mutex);
  all.closed.store(true);
  return all.idle.wait_until(lock, deadline, [&] { return all.count.load() == 0; });
}

}  // namespace quillmar
