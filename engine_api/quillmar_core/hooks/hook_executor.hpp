#pragma once
// The threads hook attempts run on, process-wide and made on first use, so that waiting for a hook
// never occupies the thread that drives a run: kHookExecutorThreads threads, and one more for each
// attempt that finds them all taken, up to kMaxHookExecutorThreads. Attempts past that wait for a
// thread in the order they came. Threads added stay for the process.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>

namespace quillmar {

constexpr std::size_t kHookExecutorThreads = 4;
constexpr std::size_t kMaxHookExecutorThreads = 64;

// The pool's first threads, for work that only waits (it takes no thread while it waits); nothing
// once the pool has been shut down.
std::optional<asio::any_io_executor> hook_executor();

// A thread for one attempt: its executor, counted as taken until the lease is dropped (when the
// attempt has ended).
struct HookThreadLease {
  asio::any_io_executor executor;
  std::shared_ptr<void> held;
};

// A free thread of the pool, a new one while there are fewer than kMaxHookExecutorThreads, else a
// place in the first threads' queue. Nothing once the pool has been shut down.
std::optional<HookThreadLease> lease_hook_thread();

// Stops the pool for good: queued attempts are dropped, running ones may finish until `deadline`;
// threads still busy then are left behind (with the pool) rather than waited for.
void shut_down_hook_executor(std::chrono::steady_clock::time_point deadline);

bool hook_executor_shut_down();

}  // namespace quillmar
