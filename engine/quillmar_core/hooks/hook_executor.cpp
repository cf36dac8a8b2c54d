#include "quillmar_core/hooks/hook_executor.hpp"

#include <pthread.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "quillmar_core/thread_pool.hpp"

namespace quillmar {
namespace {

// One pool of threads and the attempts it has taken on (running or queued).
struct Lane {
  std::unique_ptr<ThreadPool> pool;
  std::size_t taken = 0;
};

// The pool's threads are the process's own: a forked child starts its own on first use, with none
// of the parent's attempts counted (`generation` tells their leases from the child's).
struct HookPool {
  std::mutex mutex;
  std::vector<Lane> lanes;  // the first threads, then the added ones, one thread each
  std::size_t threads = 0;
  std::uint64_t generation = 0;
  std::atomic<bool> shut_down{false};

  // Needs the mutex.
  void start_first_threads() {
    if (!lanes.empty()) return;
    lanes.push_back(Lane{std::make_unique<ThreadPool>(kHookExecutorThreads), 0});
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
                     ++pool.generation;
                     pool.mutex.unlock();
                   });
    return made;
  }();
  return *state;
}

// Gives the lane's place back when the attempt's lease is dropped.
class Taken {
 public:
  Taken(std::size_t lane, std::uint64_t generation) : lane_(lane), generation_(generation) {}
  Taken(const Taken&) = delete;
  Taken& operator=(const Taken&) = delete;

  ~Taken() {
    HookPool& state = hook_pool();
    std::lock_guard lock(state.mutex);
    if (generation_ == state.generation && lane_ < state.lanes.size() && state.lanes[lane_].taken > 0)
      --state.lanes[lane_].taken;
  }

 private:
  const std::size_t lane_;
  const std::uint64_t generation_;
};

}  // namespace

std::optional<asio::any_io_executor> hook_executor() {
  HookPool& state = hook_pool();
  std::lock_guard lock(state.mutex);
  if (state.shut_down) return std::nullopt;
  state.start_first_threads();
  return state.lanes.front().pool->get_executor();
}

std::optional<HookThreadLease> lease_hook_thread() {
  std::shared_ptr<void> taken;  // declared before the lock: a failure drops it only once the lock is free
  HookPool& state = hook_pool();
  std::lock_guard lock(state.mutex);
  if (state.shut_down) return std::nullopt;
  state.start_first_threads();
  std::size_t chosen = 0;
  while (chosen < state.lanes.size() && state.lanes[chosen].taken >= state.lanes[chosen].pool->size()) ++chosen;
  if (chosen == state.lanes.size()) {
    chosen = 0;  // every thread is taken: a new one, or the first threads' queue
    if (state.threads < kMaxHookExecutorThreads) {
      try {
        state.lanes.push_back(Lane{std::make_unique<ThreadPool>(1), 0});
        ++state.threads;
        chosen = state.lanes.size() - 1;
      } catch (const std::exception&) {
        // No thread to be had: the attempt waits in the queue.
      }
    }
  }
  Lane& lane = state.lanes[chosen];
  asio::any_io_executor executor = lane.pool->get_executor();
  taken = std::make_shared<Taken>(chosen, state.generation);
  ++lane.taken;
  return HookThreadLease{std::move(executor), taken};
}

void shut_down_hook_executor(std::chrono::steady_clock::time_point deadline) {
  HookPool& state = hook_pool();
  auto pools = std::make_shared<std::vector<std::unique_ptr<ThreadPool>>>();
  {
    std::lock_guard lock(state.mutex);
    state.shut_down = true;
    for (Lane& lane : state.lanes) pools->push_back(std::move(lane.pool));
    state.lanes.clear();
  }
  if (pools->empty()) return;
  for (auto& pool : *pools) pool->stop();
  auto joined = std::make_shared<std::promise<void>>();
  std::future<void> done = joined->get_future();
  std::thread joiner([pools, joined]() {
    try {
      for (auto& pool : *pools) pool->join();
      joined->set_value();
    } catch (...) {
    }
  });
  if (done.wait_until(deadline) == std::future_status::ready) {
    joiner.join();
    return;
  }
  // A callback that does not return keeps its thread; the process is ending.
  new std::shared_ptr<std::vector<std::unique_ptr<ThreadPool>>>(pools);  // NOLINT: deliberately leaked
  joiner.detach();
}

bool hook_executor_shut_down() { return hook_pool().shut_down.load(); }

}  // namespace quillmar
