#pragma once
// An engine-owned set of threads that runs the tasks of one super-step in parallel.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "quillmar_core/graph/task_runner.hpp"
#include "quillmar_core/thread_pool.hpp"
#include "quillmar_core/fork_gate.hpp"

namespace quillmar::graph {

class WorkerPool : public TaskRunner {
 public:
  // Starts `threads` threads (at least one) and registers the pool with shutdown_worker_pools.
  // Throws std::invalid_argument above kMaxPoolSize and std::system_error when a thread cannot be
  // started (none is left running then).
  static std::shared_ptr<WorkerPool> create(std::size_t threads);
  ~WorkerPool() override;  // joins the threads
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Each job starts on a pool thread; the awaiting coroutine resumes on its own executor once all
  // have finished. A single job, and every job after shutdown, runs inline on the caller. Awaited
  // on one of the pool's own threads (a run that a task drives there), it is run_all_inside.
  asio::awaitable<std::vector<std::exception_ptr>> run_all(
      std::vector<std::function<asio::awaitable<void>()>> jobs, BatchStops stops = {}) override;
  // As run_all, but a single job goes to a pool thread too, and the awaiting thread runs none.
  asio::awaitable<std::vector<std::exception_ptr>> run_all_off_thread(
      std::vector<std::function<asio::awaitable<void>()>> jobs, BatchStops stops = {}) override;
  // As run_all, with the awaiting coroutine taking part: jobs are taken in job order by whichever
  // thread is free first, the pool's or the awaiting one, which runs those no pool thread has
  // started yet before it waits for the rest.
  asio::awaitable<std::vector<std::exception_ptr>> run_all_inside(
      std::vector<std::function<asio::awaitable<void>()>> jobs, BatchStops stops = {}) override;
  std::size_t concurrency() const override { return threads_; }
  // Starts a stand-in thread on the pool for the calling thread's first loan; the stand-in ends
  // after its thread's last loan has ended, once it is idle.
  std::shared_ptr<void> lend_thread() override;

  // Waits for the batches in flight, then joins the threads. Idempotent.
  void shutdown();

 private:
  explicit WorkerPool(std::size_t threads);
  enum class Caller { RunsALoneJob, RunsNone, Helps };
  asio::awaitable<std::vector<std::exception_ptr>> dispatch(std::vector<std::function<asio::awaitable<void>()>> jobs,
                                                            Caller caller, BatchStops stops);
  bool enter();
  void leave();
  // Guarded inside the fork gate: a forked child finds it whole, and forgets the parent's batches,
  // loans and stand-ins.
  struct Sync {
    ForkSafeMutex mutex;
    ForkSafeConditionVariable idle;
    std::size_t in_flight = 0;  // batches dispatched to the threads and not yet finished
    bool stopped = false;
    // Loans by borrowing thread; a stand-in thread serves the pool for each borrowing thread.
    std::unordered_map<std::thread::id, std::size_t> loans;
    std::size_t stand_ins_serving = 0;  // stand-ins that have not decided to end
    std::vector<std::thread> stand_ins;
    std::vector<std::thread::id> stand_ins_ended;  // ended, to be joined
    std::uint64_t generation = fork_generation();   // the process the loans and stand-ins are of
  };
  void serve_as_stand_in(Sync& sync);
  void end_loan(std::thread::id borrower) noexcept;
  void join_stand_ins(bool all);
  static void forget_parent_stand_ins(Sync& sync);

  const std::size_t threads_;
  std::weak_ptr<WorkerPool> self_;
  ThreadPool pool_;
  std::unique_ptr<Sync> sync_ = std::make_unique<Sync>();
  std::optional<AfterForkInChild> after_fork_;
};

// Shuts down every live pool. Called once the host no longer runs graphs (the Python module calls
// it at interpreter exit, with the interpreter lock released); engines keep working, inline.
void shutdown_worker_pools();

}  // namespace quillmar::graph
