#include "quillmar_core/hooks/hook_executor.hpp"

#include <pthread.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "quillmar_core/thread_pool.hpp"

namespace quillmar {
namespace {

// The pool's threads are the process's own: a forked child starts its own on first use.
struct HookPool {
  std::mutex mutex;
  std::unique_ptr<ThreadPool> pool;
  std::atomic<bool> shut_down{false};
};

HookPool& hook_pool() {
  static HookPool* const state = [] {
    auto* made = new HookPool();
    // A fork holds the mutex, so the child's copy is never left locked mid-operation.
    pthread_atfork([] { hook_pool().mutex.lock(); }, [] { hook_pool().mutex.unlock(); },
                   [] { hook_pool().mutex.unlock(); });
    return made;
  }();
  return *state;
}

}  // namespace

std::optional<asio::any_io_executor> hook_executor() {
  HookPool& state = hook_pool();
  std::lock_guard lock(state.mutex);
  if (state.shut_down) return std::nullopt;
  if (!state.pool) state.pool = std::make_unique<ThreadPool>(kHookExecutorThreads);
  return state.pool->get_executor();
}

void shut_down_hook_executor(std::chrono::steady_clock::time_point deadline) {
  HookPool& state = hook_pool();
  std::shared_ptr<ThreadPool> pool;
  {
    std::lock_guard lock(state.mutex);
    state.shut_down = true;
    pool.reset(state.pool.release());
  }
  if (!pool) return;
  pool->stop();
  auto joined = std::make_shared<std::promise<void>>();
  std::future<void> done = joined->get_future();
  std::thread joiner([pool, joined]() {
    try {
      pool->join();
      joined->set_value();
    } catch (...) {
    }
  });
  if (done.wait_until(deadline) == std::future_status::ready) {
    joiner.join();
    return;
  }
  // A callback that does not return keeps its thread; the process is ending.
  new std::shared_ptr<ThreadPool>(pool);  // NOLINT: deliberately leaked
  joiner.detach();
}

bool hook_executor_shut_down() { return hook_pool().shut_down.load(); }

}  // namespace quillmar
