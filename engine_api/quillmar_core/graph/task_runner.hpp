#pragma once
// Runs the tasks of one super-step. The default runs them one after another on the calling
// coroutine; a worker pool replaces it to run them in parallel.
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include <asio/awaitable.hpp>

#include "quillmar_core/cancel_token.hpp"

namespace quillmar::graph {

// Tokens that end a batch's wait for its jobs no thread has started: once one is cancelled, those
// never start and fail with JobNotStarted; jobs already running end as they do.
using BatchStops = std::vector<std::shared_ptr<CancelToken>>;

class JobNotStarted : public std::runtime_error {
 public:
  JobNotStarted() : std::runtime_error("the batch was stopped before this job started") {}
};

// The place a run's tasks hold in its lineage (quillmar_core/dispatch_lineage.hpp) when its engine
// runs them on a runner with threads of its own: the runner's threads.
inline constexpr char kTaskRunnerPlace[] = "task runner threads";
// The place a run that can be stopped holds in its lineage when it holds no runner's threads: its
// stop (the holder), which runs its work starts stop with.
inline constexpr char kRunStopPlace[] = "run stop";

class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  // Runs every job to completion (none is abandoned when another fails) and returns each job's
  // exception, or null, in job order.
  virtual asio::awaitable<std::vector<std::exception_ptr>> run_all(
      std::vector<std::function<asio::awaitable<void>()>> jobs, BatchStops stops = {}) = 0;
  virtual std::size_t concurrency() const = 0;
  // As run_all, except that a runner with threads of its own runs no job on the awaiting thread, a
  // lone job included. Asynchronous runs use it: they share one I/O thread, which a blocking task
  // would hold for every other run. The default is run_all.
  virtual asio::awaitable<std::vector<std::exception_ptr>> run_all_off_thread(
      std::vector<std::function<asio::awaitable<void>()>> jobs, BatchStops stops = {});
  // As run_all, for work that already holds this runner's threads (a run started by one of its own
  // tasks, which waits for it): the awaiting coroutine runs, one after another, the jobs that no
  // thread of the runner has started, so the wait never waits for a job nobody runs however many of
  // the runner's threads such waits hold. The default is run_all.
  virtual asio::awaitable<std::vector<std::exception_ptr>> run_all_inside(
      std::vector<std::function<asio::awaitable<void>()>> jobs, BatchStops stops = {});
  // Called on a thread that work of this runner's tasks holds (one of its threads, or one that such
  // a thread waits for) as that work starts a run needing this runner's threads that the thread may
  // wait for without running its tasks itself (an asynchronous run): while the returned loan lives,
  // the runner keeps a thread in place of the calling one, whose own may be waiting. A thread's
  // loans share one stand-in. Null: the runner needs none (the default). Throws when no thread can
  // be started.
  virtual std::shared_ptr<void> lend_thread();
};

class InlineTaskRunner : public TaskRunner {
 public:
  asio::awaitable<std::vector<std::exception_ptr>> run_all(
      std::vector<std::function<asio::awaitable<void>()>> jobs, BatchStops stops = {}) override;
  std::size_t concurrency() const override { return 1; }
};

}  // namespace quillmar::graph
