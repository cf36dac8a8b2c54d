#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include <algorithm>

#include "graph/node/tools/tools.hpp"
#include "module/shutdown.hpp"
#include "quillmar_core/pool_size.hpp"
#include "quillmar_core/thread_pool.hpp"

namespace quillmar::pybind {
namespace {

constexpr std::size_t kDefaultToolThreads = 32;
// How long exit waits for tools that are still running before it leaves them behind.
constexpr std::chrono::seconds kExitGrace{2};

struct ToolPool {
  std::mutex mutex;
  std::condition_variable idle;
  std::unique_ptr<ThreadPool> pool;
  std::size_t running = 0;
  bool shut_down = false;
};

// A fork holds the mutex, so that the child's copy is unlocked. The child counts no running tool:
// those of the parent run on threads it does not have (the pool starts its own there).
ToolPool& tool_pool() {
  static ToolPool* const pool = [] {
    auto* made = new ToolPool();
    pthread_atfork([] { tool_pool().mutex.lock(); }, [] { tool_pool().mutex.unlock(); },
                   [] {
                     ToolPool& state = tool_pool();
                     state.running = 0;
                     state.mutex.unlock();
                   });
    return made;
  }();
  return *pool;
}

// Stops the pool and joins its threads. Runs at exit with the interpreter lock, which it lets go
// while it waits, since running tools need it. Tools still running get a short grace; a tool that
// does not return by then is left behind with its thread (and the pool) rather than hang the exit.
void shut_down_tool_pool(ShutdownClock::time_point deadline) {
  ToolPool& state = tool_pool();
  std::unique_ptr<ThreadPool> pool;
  {
    std::lock_guard lock(state.mutex);
    state.shut_down = true;
    pool = std::move(state.pool);
  }
  if (!pool) return;
  pool->stop();
  std::unique_lock lock(state.mutex);
  if (!state.idle.wait_until(lock, std::min(deadline, ShutdownClock::now() + kExitGrace),
                             [&] { return state.running == 0; })) {
    pool.release();  // NOLINT: deliberately leaked; its threads end with the process
    return;
  }
  lock.unlock();
  pool->join();
}

}  // namespace

std::size_t tool_thread_count(const char* text) {
  if (!text) return kDefaultToolThreads;
  errno = 0;
  char* end = nullptr;
  const long count = std::strtol(text, &end, 10);
  if (end == text || errno == ERANGE || count < 1 || count > static_cast<long>(kMaxPoolSize)) return kDefaultToolThreads;
  return static_cast<std::size_t>(count);
}

std::optional<asio::any_io_executor> tool_pool_executor() {
  ToolPool& state = tool_pool();
  std::lock_guard lock(state.mutex);
  if (state.shut_down) return std::nullopt;
  if (!state.pool) {
    // Read once: later changes of the variable do not resize the pool.
    static const std::size_t threads = tool_thread_count(std::getenv("QUILLMAR_TOOL_THREADS"));
    state.pool = std::make_unique<ThreadPool>(threads, "the tool thread pool");
  }
  return state.pool->get_executor();
}

const std::shared_ptr<const void>& tool_pool_holder() {
  // Names the pool without owning anything: the pool's state lives as long as the process.
  static const std::shared_ptr<const void> holder(std::shared_ptr<const void>(), &tool_pool());
  return holder;
}

RunningTool::RunningTool() {
  std::lock_guard lock(tool_pool().mutex);
  ++tool_pool().running;
}

RunningTool::~RunningTool() {
  std::lock_guard lock(tool_pool().mutex);
  if (--tool_pool().running == 0) tool_pool().idle.notify_all();
}

void register_tool_pool_shutdown() {
  static bool registered = false;  // guarded by the interpreter lock
  if (registered) return;
  add_shutdown_hook(ShutdownStage::Pools, &shut_down_tool_pool);
  registered = true;
}

}  // namespace quillmar::pybind
