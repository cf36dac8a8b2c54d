#include "quillmar_core/hooks/hook_executor.hpp"

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <asio/thread_pool.hpp>

namespace quillmar {
namespace {

struct HookPool {
  std::mutex mutex;
  std::unique_ptr<asio::thread_pool> pool;
  std::atomic<bool> shut_down{false};
};

HookPool& hook_pool() {
  static HookPool state;
  return state;
}

}  // namespace

std::optional<asio::any_io_executor> hook_executor() {
  HookPool& state = hook_pool();
  std::lock_guard lock(state.mutex);
  if (state.shut_down) return std::nullopt;
  if (!state.pool) state.pool = std::make_unique<asio::thread_pool>(kHookExecutorThreads);
  return state.pool->get_executor();
}

void shut_down_hook_executor(std::chrono::steady_clock::time_point deadline) {
  HookPool& state = hook_pool();
  std::shared_ptr<asio::thread_pool> pool;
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
    pool->join();
    joined->set_value();
  });
  if (done.wait_until(deadline) == std::future_status::ready) {
    joiner.join();
    return;
  }
  // A callback that does not return keeps its thread; the process is ending.
  new std::shared_ptr<asio::thread_pool>(pool);  // NOLINT: deliberately leaked
  joiner.detach();
}

bool hook_executor_shut_down() { return hook_pool().shut_down.load(); }

}  // namespace quillmar
