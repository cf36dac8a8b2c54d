#include "quillmar_core/hooks/hook_executor.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>
#include <new>

#include "quillmar_core/pool_owner.hpp"
#include "quillmar_core/thread_pool.hpp"

namespace quillmar {
namespace {

constexpr const char* kHookExecutorName = "the hook executor";

// One pool of threads and the attempts it has taken on.
struct Lane {
  std::unique_ptr<ThreadPool> pool;
  std::size_t taken = 0;
};

// An attempt waiting for one of its owner's threads to come free.
struct Waiter {
  std::uint64_t id;
  const PoolOwner* owner;
  std::size_t depth;
  std::function<void()> wake;
};

// The pool's threads are the process's own: a forked child starts its own on first use, with none
// of the parent's attempts counted (`generation` tells their leases from the child's; the owners
// forget them too) and none of its waiters woken.
struct HookPool {
  std::mutex mutex;
  std::vector<Lane> lanes;  // the first threads, then the added ones, one thread each
  std::size_t threads = 0;
  std::size_t taken = 0;
  std::size_t holders = 0;  // the owners whose attempts hold any
  std::vector<Waiter> waiting;
  std::uint64_t waiters = 0;  // ids given out
  std::uint64_t generation = 0;
  std::atomic<bool> shut_down{false};

  // Needs the mutex.
  void start_first_threads() {
    if (!lanes.empty()) return;
    lanes.push_back(Lane{std::make_unique<ThreadPool>(kHookExecutorThreads, kHookExecutorName), 0});
    threads = kHookExecutorThreads;
  }
};

HookPool& hook_pool() {
  static HookPool* const state = [] {
    auto* made = new HookPool();
    // A fork holds the mutex, so the child's copy is never left locked mid-operation.
    pthread_atfork([] { hook_pool().mutex.lock(); }, [] { hook_pool().mutex.unlock(); },
                   [] {
                     HookPool& pool = hook_pool();
                     for (Lane& lane : pool.lanes) lane.taken = 0;
                     pool.taken = 0;
                     pool.holders = 0;
                     // The parent's coroutines: never woken or destroyed here.
                     new (&pool.waiting) std::vector<Waiter>();  // made anew in place: nothing allocated
                     ++pool.generation;
                     pool.mutex.unlock();
                   });
    return made;
  }();
  return *state;
}

// The share of work that has no owner.
const std::shared_ptr<PoolOwner>& ownerless() {
  static const std::shared_ptr<PoolOwner>* const owner =
      new std::shared_ptr<PoolOwner>(std::make_shared<PoolOwner>("hooks of no owner"));
  return *owner;
}

// Wakes the waiters `chosen` picks, with the mutex released.
template <typename Chosen>
void wake_waiters(HookPool& state, std::unique_lock<std::mutex>& lock, Chosen&& chosen) {
  std::vector<std::function<void()>> woken;
  auto kept = state.waiting.begin();
  for (auto it = state.waiting.begin(); it != state.waiting.end(); ++it) {
    if (chosen(*it)) {
      woken.push_back(std::move(it->wake));
    } else {
      *kept++ = std::move(*it);
    }
  }
  state.waiting.erase(kept, state.waiting.end());
  lock.unlock();
  for (auto& wake : woken) {
    try {
      wake();
    } catch (...) {
      // A waiter that cannot be woken looks again at its own time limit.
    }
  }
}

// Gives the lane's place and the owner's back when the attempt's lease is dropped, and wakes the
// owner's attempts waiting for it.
class Taken {
 public:
  Taken(std::size_t lane, std::uint64_t generation, std::shared_ptr<PoolOwner> owner, std::size_t depth)
      : lane_(lane), generation_(generation), owner_(std::move(owner)), depth_(depth) {}
  Taken(const Taken&) = delete;
  Taken& operator=(const Taken&) = delete;

  ~Taken() {
    HookPool& state = hook_pool();
    std::unique_lock lock(state.mutex);
    if (generation_ != state.generation) return;
    if (lane_ < state.lanes.size() && state.lanes[lane_].taken > 0) --state.lanes[lane_].taken;
    if (state.taken > 0) --state.taken;
    std::vector<std::size_t>& by_depth = owner_->hooks.by_depth;
    if (depth_ < by_depth.size() && by_depth[depth_] > 0) --by_depth[depth_];
    if (owner_->hooks.threads > 0 && --owner_->hooks.threads == 0 && state.holders > 0) --state.holders;
    const PoolOwner* owner = owner_.get();
    const std::size_t depth = depth_;
    wake_waiters(state, lock,
                 [owner, depth](const Waiter& waiter) { return waiter.owner == owner && waiter.depth == depth; });
  }

 private:
  const std::size_t lane_;
  const std::uint64_t generation_;
  const std::shared_ptr<PoolOwner> owner_;
  const std::size_t depth_;
};

// What the lineage of a hook attempt's callback holds: a place of this, one per attempt it runs inside.
const std::shared_ptr<const void>& hook_attempt_holder() {
  static const std::shared_ptr<const void>* const holder =
      new std::shared_ptr<const void>(std::make_shared<const char>('h'));
  return *holder;
}

}  // namespace

std::optional<asio::any_io_executor> hook_executor() {
  HookPool& state = hook_pool();
  std::lock_guard lock(state.mutex);
  if (state.shut_down) return std::nullopt;
  state.start_first_threads();
  return state.lanes.front().pool->get_executor();
}

HookThreadOffer lease_hook_thread(const std::shared_ptr<PoolOwner>& given, std::size_t depth,
                                  std::function<void()> when_freed) {
  using Refusal = HookThreadOffer::Refusal;
  const std::shared_ptr<PoolOwner>& owner = given ? given : ownerless();
  std::shared_ptr<void> taken;  // declared before the lock: a failure drops it only once the lock is free
  HookPool& state = hook_pool();
  std::lock_guard lock(state.mutex);
  HookThreadOffer offer;
  if (state.shut_down) {
    offer.refusal = Refusal::ShutDown;
    offer.reason = "the hook executor has shut down";
    return offer;
  }
  std::vector<std::size_t>& by_depth = owner->hooks.by_depth;
  if (depth < by_depth.size() && by_depth[depth] >= kHookThreadsPerOwner) {
    offer.refusal = Refusal::OwnerBusy;
    offer.reason = "all " + std::to_string(kHookThreadsPerOwner) + " hook executor threads that " + owner->name() +
                   " may take are taken by its hooks still running";
    if (depth > 0) offer.reason += " inside " + std::to_string(depth) + " hook attempts";
    if (when_freed) {
      offer.waiter = ++state.waiters;
      state.waiting.push_back(Waiter{offer.waiter, owner.get(), depth, std::move(when_freed)});
    }
    return offer;
  }
  try {
    if (by_depth.size() <= depth) by_depth.resize(depth + 1, 0);
  } catch (const std::exception&) {
    offer.refusal = Refusal::NoThread;
  }
  if (offer.refusal == Refusal::None) {
    try {
      state.start_first_threads();
    } catch (const std::exception&) {
      offer.refusal = Refusal::NoThread;
    }
  }
  std::size_t chosen = 0;
  while (chosen < state.lanes.size() && state.lanes[chosen].taken >= state.lanes[chosen].pool->size()) ++chosen;
  if (offer.refusal == Refusal::None && chosen == state.lanes.size()) {
    const std::size_t share = owner_share(kMaxHookExecutorThreads, state.holders);
    if (state.threads >= kMaxHookExecutorThreads && owner->hooks.threads >= share) {
      offer.refusal = Refusal::ProcessFull;
      offer.reason = "all " + std::to_string(kMaxHookExecutorThreads) +
                     " hook executor threads of the process are taken, " + std::to_string(owner->hooks.threads) +
                     " of them by " + owner->name() + ", as many as an owner may take past that (" +
                     std::to_string(share) + ", with " + std::to_string(state.holders) + " owners' hooks running)";
      return offer;
    }
    try {
      state.lanes.push_back(Lane{std::make_unique<ThreadPool>(1, kHookExecutorName), 0});
      ++state.threads;
    } catch (const std::exception&) {
      offer.refusal = Refusal::NoThread;
    }
  }
  std::optional<asio::any_io_executor> executor;
  if (offer.refusal == Refusal::None) {
    try {
      executor = state.lanes[chosen].pool->get_executor();  // a forked child starts the threads here
    } catch (const std::exception&) {
      offer.refusal = Refusal::NoThread;
    }
  }
  if (offer.refusal == Refusal::NoThread) {
    offer.reason = "no hook executor thread could be started (the process's memory or threads are exhausted)";
    return offer;
  }
  Lane& lane = state.lanes[chosen];
  taken = std::make_shared<Taken>(chosen, state.generation, owner, depth);
  ++lane.taken;
  ++state.taken;
  ++by_depth[depth];
  if (owner->hooks.threads++ == 0) ++state.holders;
  offer.lease = HookThreadLease{std::move(*executor), taken};
  return offer;
}

std::size_t hook_attempt_depth(const std::shared_ptr<const DispatchLineage>& lineage) noexcept {
  return places_held(lineage, hook_attempt_holder().get());
}

std::shared_ptr<const DispatchLineage> inside_hook_attempt(std::shared_ptr<const DispatchLineage> lineage,
                                                           std::shared_ptr<graph::CancelToken> attempt_stop) {
  const std::size_t depth = hook_attempt_depth(lineage);
  return holding_place(std::move(lineage), hook_attempt_holder(), "hook attempt " + std::to_string(depth + 1),
                       std::move(attempt_stop));
}

void stop_waiting_for_hook_thread(std::uint64_t waiter) {
  if (waiter == 0) return;
  std::function<void()> dropped;  // released after the lock: it may hold a coroutine's state
  HookPool& state = hook_pool();
  std::lock_guard lock(state.mutex);
  auto found = std::find_if(state.waiting.begin(), state.waiting.end(),
                            [waiter](const Waiter& entry) { return entry.id == waiter; });
  if (found == state.waiting.end()) return;
  dropped = std::move(found->wake);
  state.waiting.erase(found);
}

void shut_down_hook_executor(std::chrono::steady_clock::time_point deadline) {
  HookPool& state = hook_pool();
  auto pools = std::make_shared<std::vector<std::unique_ptr<ThreadPool>>>();
  {
    std::unique_lock lock(state.mutex);
    state.shut_down = true;
    for (Lane& lane : state.lanes) pools->push_back(std::move(lane.pool));
    state.lanes.clear();
    wake_waiters(state, lock, [](const Waiter&) { return true; });  // they find it shut down
  }
  if (pools->empty()) return;
  for (auto& pool : *pools) pool->stop();
  auto joined = std::make_shared<std::promise<void>>();
  std::future<void> done = joined->get_future();
  std::thread joiner(engine_thread_body([pools, joined]() {
    try {
      for (auto& pool : *pools) pool->join();
      joined->set_value();
    } catch (...) {
    }
  }));
  if (done.wait_until(deadline) == std::future_status::ready) {
    joiner.join();
    return;
  }
  // A callback that does not return keeps its thread; the process is ending.
  new std::shared_ptr<std::vector<std::unique_ptr<ThreadPool>>>(pools);  // NOLINT: deliberately leaked
  joiner.detach();
}

bool hook_executor_shut_down() { return hook_pool().shut_down.load(); }

std::size_t hook_threads_taken() {
  HookPool& pool = hook_pool();
  std::lock_guard lock(pool.mutex);
  return pool.taken;
}

}  // namespace quillmar
