/*
 * The base runner's batch variants forward to run_all, and the inline runner runs a batch's jobs
 * one at a time on the awaiting coroutine.
 */
#include "quillmar_core/graph/task_runner.hpp"

namespace quillmar::graph {

asio::awaitable<std::vector<std::exception_ptr>> TaskRunner::run_all_off_thread(
    std::vector<std::function<asio::awaitable<void>()>> jobs, BatchStops stops) {
  co_return co_await run_all(std::move(jobs), std::move(stops));
}

asio::awaitable<std::vector<std::exception_ptr>> TaskRunner::run_all_inside(
    std::vector<std::function<asio::awaitable<void>()>> jobs, BatchStops stops) {
  co_return co_await run_all(std::move(jobs), std::move(stops));
}

// A runner without threads has none to lend, so it returns null.
std::shared_ptr<void> TaskRunner::lend_thread() { return nullptr; }

// Jobs run in order even after a failure. Each exception lands at its job's index, and an empty
// slot means success. The stops are not consulted.
asio::awaitable<std::vector<std::exception_ptr>> InlineTaskRunner::run_all(
    std::vector<std::function<asio::awaitable<void>()>> jobs, BatchStops) {
  std::vector<std::exception_ptr> failures(jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    try {
      co_await jobs[i]();
    } catch (...) {
      failures[i] = std::current_exception();
    }
  }
  co_return failures;
}

}  // namespace quillmar::graph
