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
#include "quillmar_core/fork_gate.hpp"
#include "quillmar_core/pool_owner.hpp"
#include "quillmar_core/pool_size.hpp"
#include "quillmar_core/thread_pool.hpp"
#include "quillmar_core/wait_watch.hpp"

namespace quillmar {
namespace {

using Clock = std::chrono::steady_clock;

// How often a stopped run waiting for its call looks for room to walk away from it, besides being
// told when some of its owner's abandoned calls end.
constexpr auto kLookForRoom = std::chrono::seconds(1);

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
  bool room = false;     // under the mutex: its owner may have left room to walk away from it
  bool waits_for_room = false;  // under the mutex of the calls: among those waiting for room
  std::shared_ptr<PoolOwner> owner;  // whose abandoned calls it counts among, once abandoned
};

// ---- the calls on helpers, and the abandoned ones by owner ---------------------------------------

struct Calls {
  std::atomic<std::size_t> running{0};    // jobs running, abandoned ones included, for the exit
  std::atomic<bool> closed{false};        // the process is ending: calls run on their own thread
  std::atomic<std::size_t> limit{32};     // an owner's abandoned calls at most
  std::atomic<std::size_t> abandoned{0};  // the process's abandoned calls, changed under the mutex
  std::atomic<std::size_t> holders{0};    // the owners with any, changed under the mutex
  std::mutex mutex;                       // the owners' abandoned calls, the exit's wait
  std::condition_variable idle;           // the exit's wait
  // Under the mutex: the calls whose stopped runs wait for room to walk away from them.
  std::vector<std::shared_ptr<Call>> waiting;
};

// A fork holds the mutex; the child runs none of its parent's jobs (their owners forget them too).
Calls& calls() {
  static Calls* const state = [] {
    auto* made = new Calls();
    pthread_atfork([] { calls().mutex.lock(); }, [] { calls().mutex.unlock(); },
                   [] {
                     Calls& all = calls();
                     all.running.store(0);
                     all.abandoned.store(0);
                     all.holders.store(0);
                     // Made anew in place: the parent's waiters are left behind, nothing allocated.
                     new (&all.waiting) std::vector<std::shared_ptr<Call>>();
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

// Whether the owner may have no more abandoned calls: it has its limit of them, or the process has
// kMaxAbandonedCallsInProcess and the owner its share of them. Read without the mutex, so that a
// call of an owner with room takes no lock; decided again under it.
bool at_bound(const PoolOwner& owner) {
  const Calls& all = calls();
  const std::size_t mine = owner.calls.abandoned.load(std::memory_order_relaxed);
  if (mine >= all.limit.load(std::memory_order_relaxed)) return true;
  return all.abandoned.load(std::memory_order_relaxed) >= kMaxAbandonedCallsInProcess &&
         mine >= owner_share(kMaxAbandonedCallsInProcess, all.holders.load(std::memory_order_relaxed));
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

// Why a call of `owner` is refused, when it may have no more abandoned calls (at_bound); empty when
// it may. Needs the mutex.
std::string refusal(const PoolOwner& owner) {
  const Calls& all = calls();
  const std::size_t limit = all.limit.load();
  const PoolOwner::CallShare& share = owner.calls;
  const std::size_t mine = share.abandoned.load();
  if (mine >= limit)
    return std::to_string(mine) + " calls that stopped runs of " + owner.name() +
           " walked away from are still running (" + where_text(share.where) +
           "); a stopped run leaves such a call to finish on a thread of its own, and an owner with " +
           std::to_string(limit) + " of them has its calls refused until they end "
           "(set_max_abandoned_calls changes the limit)";
  const std::size_t process = all.abandoned.load();
  const std::size_t holders = all.holders.load();
  const std::size_t even = owner_share(kMaxAbandonedCallsInProcess, holders);
  if (process >= kMaxAbandonedCallsInProcess && mine >= even)
    return std::to_string(mine) + " calls that stopped runs of " + owner.name() +
           " walked away from are still running (" + where_text(share.where) + "), and the process has " +
           std::to_string(process) + " such calls of " + std::to_string(holders) +
           " owners: past " + std::to_string(kMaxAbandonedCallsInProcess) + " an owner may keep " +
           std::to_string(even) + " of them at most, so its calls are refused until some of them end";
  return std::string();
}

// In a forked child, the calls `where` lists are the parent's. Needs the mutex.
std::map<std::string, std::size_t>& abandoned_where(PoolOwner& owner) {
  PoolOwner::CallShare& share = owner.calls;
  if (share.generation != fork_generation()) {
    share.where.clear();
    share.generation = fork_generation();
  }
  return share.where;
}

// Counts `call` among its owner's abandoned ones unless the owner may have no more (or
// `regardless`); whether it did. When it did not, the call waits for room: unlist_abandoned tells it
// when some may have come free.
bool list_abandoned(const std::shared_ptr<Call>& call, bool regardless) {
  PoolOwner& owner = *call->owner;
  Calls& all = calls();
  std::lock_guard lock(all.mutex);
  if (!regardless && at_bound(owner)) {
    if (!call->waits_for_room) {
      try {
        all.waiting.push_back(call);
        call->waits_for_room = true;
      } catch (const std::bad_alloc&) {
        // Not told then: it looks again on its own.
      }
    }
    return false;
  }
  abandoned_where(owner);
  ++owner.calls.where[call->what];
  if (owner.calls.abandoned.fetch_add(1) == 0) all.holders.fetch_add(1);
  all.abandoned.fetch_add(1);
  return true;
}

// Takes `call` off the calls waiting for room.
void stop_waiting_for_room(const std::shared_ptr<Call>& call) {
  Calls& all = calls();
  std::lock_guard lock(all.mutex);
  if (!call->waits_for_room) return;
  std::erase(all.waiting, call);
  call->waits_for_room = false;
}

// Counts an abandoned call of `owner` out once it has ended, and tells the calls that may walk away
// now: the owner's, or every one when the process was at its backstop. Called as a helper's call
// ends, so it throws nothing; a waiter it cannot tell looks again on its own.
void unlist_abandoned(PoolOwner& owner, const std::string& what) noexcept {
  Calls& all = calls();
  std::vector<std::shared_ptr<Call>> told;
  {
    std::lock_guard lock(all.mutex);
    auto& where = abandoned_where(owner);
    auto kind = where.find(what);
    if (kind != where.end() && --kind->second == 0) where.erase(kind);
    if (owner.calls.abandoned.load() > 0 && owner.calls.abandoned.fetch_sub(1) == 1 && all.holders.load() > 0)
      all.holders.fetch_sub(1);
    const bool backstop = all.abandoned.load() >= kMaxAbandonedCallsInProcess;
    if (all.abandoned.load() > 0) all.abandoned.fetch_sub(1);
    try {
      for (const std::shared_ptr<Call>& waiter : all.waiting)
        if (backstop || waiter->owner.get() == &owner) told.push_back(waiter);
    } catch (const std::bad_alloc&) {
    }
  }
  for (const std::shared_ptr<Call>& waiter : told) {
    std::lock_guard lock(waiter->mutex);
    waiter->room = true;
    waiter->changed.notify_all();
  }
}

// Runs a handed-over call on its helper. The waiter hears of the end however the job ends, a
// thread cancelled at exit included; what the job holds goes before, and an abandoned call is
// counted out of its owner's once its end is known.
void run_call(Call& call) {
  int handed = kHanded;
  if (!call.state.compare_exchange_strong(handed, kStarted)) return;  // dropped: the waiter has left
  calls().running.fetch_add(1);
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
      Calls& all = calls();
      if (all.running.fetch_sub(1) == 1 && all.closed.load()) {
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

// How many helpers whose engine thread ended are kept parked for other engine threads to take, and
// how long one stays parked untaken before it ends: a service that starts a thread per request
// then makes no helper thread (nor Python thread state) per request.
constexpr std::size_t kIdleHelpersKept = 256;
constexpr auto kIdleHelperLife = std::chrono::seconds(10);

// The thread that makes the stoppable calls of one engine thread, one at a time, as that thread
// would have made them itself. A helper whose call was abandoned is retired: it ends once that call
// returns, and the engine thread gets a new helper for its next call. The helper of an engine
// thread that ends goes idle, for the next engine thread that needs one.
struct Helper {
  std::shared_ptr<Call> handed;      // written before `pending` is set, taken after it is seen
  std::atomic<bool> pending{false};  // a call was handed over, or the helper retired
  std::atomic<bool> retired{false};
  std::atomic<bool> parked{false};   // asleep on `wake`
  std::atomic<bool> idle{false};     // among the idle helpers: it ends when left there too long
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

// The helpers of engine threads that ended, newest last. A fork holds the mutex; the child leaves
// its parent's behind.
struct IdleHelpers {
  std::mutex mutex;
  std::vector<std::shared_ptr<Helper>> helpers;
  std::uint64_t generation = 0;

  // Needs the mutex.
  void forget_the_parents() {
    const std::uint64_t now = fork_generation();
    if (generation == now) return;
    new std::vector<std::shared_ptr<Helper>>(std::move(helpers));  // NOLINT: the parent's, left behind
    helpers.clear();
    generation = now;
  }
};

IdleHelpers& idle_helpers() {
  static IdleHelpers* const state = [] {
    auto* made = new IdleHelpers();
    pthread_atfork([] { idle_helpers().mutex.lock(); }, [] { idle_helpers().mutex.unlock(); },
                   [] { idle_helpers().mutex.unlock(); });
    return made;
  }();
  return *state;
}

// Keeps `helper` idle; false when as many are kept already, or the process is ending. Called as an
// engine thread ends, so it throws nothing.
bool keep_idle(const std::shared_ptr<Helper>& helper) {
  if (calls().closed.load()) return false;
  IdleHelpers& idle = idle_helpers();
  try {
    std::lock_guard lock(idle.mutex);
    idle.forget_the_parents();
    if (idle.helpers.size() >= kIdleHelpersKept) return false;
    idle.helpers.push_back(helper);
    helper->idle.store(true);
  } catch (const std::bad_alloc&) {
    return false;  // no room to keep it: it ends
  }
  std::lock_guard lock(helper->mutex);  // a parked helper starts counting its idle life
  helper->wake.notify_one();
  return true;
}

// The helper idle the shortest time, or null.
std::shared_ptr<Helper> take_idle() {
  IdleHelpers& idle = idle_helpers();
  std::lock_guard lock(idle.mutex);
  idle.forget_the_parents();
  if (idle.helpers.empty()) return nullptr;
  std::shared_ptr<Helper> helper = std::move(idle.helpers.back());
  idle.helpers.pop_back();
  helper->idle.store(false);
  return helper;
}

// Takes `helper` off the idle ones; false when an engine thread took it first.
bool leave_idle(Helper* helper) {
  IdleHelpers& idle = idle_helpers();
  std::lock_guard lock(idle.mutex);
  if (!helper->idle.load()) return false;
  std::erase_if(idle.helpers, [&](const std::shared_ptr<Helper>& kept) { return kept.get() == helper; });
  helper->idle.store(false);
  return true;
}

void serve(std::shared_ptr<Helper> self) {
  for (;;) {
    if (!spin_until([&] { return self->pending.load(std::memory_order_acquire); })) {
      std::unique_lock lock(self->mutex);
      self->parked.store(true);
      while (!self->pending.load()) {
        if (!self->idle.load()) {
          self->wake.wait(lock);
        } else if (self->wake.wait_for(lock, kIdleHelperLife) == std::cv_status::timeout && !self->pending.load()) {
          lock.unlock();
          if (leave_idle(self.get())) return;  // untaken for its whole idle life
          lock.lock();
        }
      }
      self->parked.store(false);
    }
    std::shared_ptr<Call> call = std::move(self->handed);
    self->pending.store(false);
    if (call) run_call(*call);
    if (self->retired.load()) return;
  }
}

struct HelperSlot {
  std::shared_ptr<Helper> helper;
  std::uint64_t generation = 0;

  ~HelperSlot() {
    if (helper && generation == fork_generation() && !keep_idle(helper)) helper->retire();
  }

  // The calling thread's helper: an idle one, or one made when none is; null when the system cannot
  // start a thread now (out of memory or of threads).
  Helper* get() {
    const std::uint64_t now = fork_generation();
    if (helper && generation != now) new std::shared_ptr<Helper>(std::move(helper));  // NOLINT: the parent's, left behind
    if (!helper) {
      std::shared_ptr<Helper> made = take_idle();
      if (!made) {
        made = std::make_shared<Helper>();
        try {
          std::thread(engine_thread_body([made] { serve(made); })).detach();
        } catch (const std::system_error&) {
          return nullptr;
        } catch (const std::bad_alloc&) {
          return nullptr;
        }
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
  Calls& all = calls();
  if (all.closed.load()) {
    job();
    return StoppableCallEnd::Finished;
  }
  // A run only Ctrl-C can stop loses nothing but that when the call is made here.
  const bool may_call_here = stop.sources == StopSources::SignalsOnly;
  const std::shared_ptr<PoolOwner>& owner = stop.owner ? stop.owner : ownerless();
  if (at_bound(*owner)) {
    if (may_call_here) {
      job();
      return StoppableCallEnd::Finished;
    }
    std::string refused;
    {
      std::lock_guard lock(all.mutex);
      refused = refusal(*owner);
    }
    if (!refused.empty()) throw AbandonedCallsError(refused);
  }
  Helper* made = nullptr;
  if (HelperSlot* slot = own_helper_slot()) made = slot->get();
  if (!made) {
    if (may_call_here) {
      job();
      return StoppableCallEnd::Finished;
    }
    throw HelperThreadUnavailable(named(what) + " was not called: its run can be stopped, so the call needs a thread "
                                  "to run on while the run waits, and none could be started (the process's memory "
                                  "or threads are exhausted)");
  }
  Helper& helper = *made;
  auto call = std::make_shared<Call>();
  call->job = std::move(job);
  call->owner = owner;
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
    helper.retire();  // it may be about to take the dropped call: a new helper is as cheap
    helper_slot->helper.reset();
    return StoppableCallEnd::NotStarted;
  }
  if (state == kDone) return finished();
  // Started: listed before it is marked abandoned, so that its helper, ending, finds it listed.
  call->what = std::move(name);
  // A thread that serves other runs' work too (an engine's worker, the I/O thread of asynchronous
  // runs) is never kept waiting for one owner's call: it walks away all the same, and the owner's
  // calls stay refused until enough of them end. Each such thread passes an owner's limit by one
  // call at most, since a call of an owner at its limit is never admitted.
  const bool walk_away_regardless = serves_io_context();
  struct Waiting {
    const std::shared_ptr<Call>& call;
    ~Waiting() { stop_waiting_for_room(call); }
  } waiting{call};
  for (;;) {
    if (list_abandoned(call, walk_away_regardless)) {
      if (!call->state.compare_exchange_strong(state, kAbandoned)) {
        unlist_abandoned(*owner, call->what);  // it ended meanwhile
        return finished();
      }
      // Busy with the abandoned call: the next call of this thread gets a helper of its own.
      helper.retire();
      helper_slot->helper.reset();
      return StoppableCallEnd::Abandoned;
    }
    // Its owner may leave no more calls behind: the run waits for this one instead, and walks away
    // from it as soon as the owner may again (some of its abandoned calls have ended).
    std::unique_lock lock(call->mutex);
    call->sleeping.store(true);
    if (call->state.load() != kDone && !call->room)
      call->changed.wait_for(lock, watch ? kWaitWatchInterval : kLookForRoom);
    call->room = false;
    call->sleeping.store(false);
    if (call->state.load() == kDone) return finished();
    lock.unlock();
    if (watch) watch->check();  // signal handlers still run; the run has stopped already
  }
}

std::size_t max_abandoned_calls() noexcept { return calls().limit.load(); }

void set_max_abandoned_calls(std::size_t limit) {
  if (limit < 1) throw std::invalid_argument("the limit of abandoned calls must be at least 1, not 0");
  check_pool_size(limit, "the limit of abandoned calls");
  calls().limit.store(limit);
}

std::size_t abandoned_calls_running() noexcept { return calls().abandoned.load(); }

bool close_stoppable_calls(Clock::time_point deadline) {
  Calls& all = calls();
  std::unique_lock lock(all.mutex);
  all.closed.store(true);
  return all.idle.wait_until(lock, deadline, [&] { return all.running.load() == 0; });
}

}  // namespace quillmar
