#pragma once
// The threads hook attempts run on: one process-wide pool of kHookExecutorThreads threads, made on
// first use, so that waiting for a hook never occupies the thread that drives a run.
#include <chrono>
#include <optional>

#include <asio/any_io_executor.hpp>

namespace quillmar {

constexpr std::size_t kHookExecutorThreads = 4;

// The pool's executor; nothing once it has been shut down.
std::optional<asio::any_io_executor> hook_executor();

// Stops the pool for good: queued attempts are dropped, running ones may finish until `deadline`;
// threads still busy then are left behind (with the pool) rather than waited for.
void shut_down_hook_executor(std::chrono::steady_clock::time_point deadline);

bool hook_executor_shut_down();

}  // namespace quillmar
