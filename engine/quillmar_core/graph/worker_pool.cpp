#include "quillmar_core/graph/worker_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include "quillmar_core/async_signal.hpp"
#include "quillmar_core/host_lock.hpp"

namespace quillmar::graph {
namespace {

// Held by a fork so that the child's copy is unlocked; installed on first use, after the
// after_fork registry's handlers (quillmar_core/after_fork.hpp).
std::mutex& registry_mutex() {
  static std::mutex* const mutex = [] {
    auto* made = new std::mutex();
    pthread_atfork([] { registry_mutex().lock(); }, [] { registry_mutex().unlock(); },
                   [] { registry_mutex().unlock(); });
    return made;
  }();
  return *mutex;
}

std::vector<std::weak_ptr<WorkerPool>>& registry() {
  static std::vector<std::weak_ptr<WorkerPool>> pools;
  return pools;
}

// One batch out on the pool. Its jobs are claimed one at a time, in job order, by whichever thread
// gets to them first: a pool thread, or the thread waiting for the batch when it helps. A wait
// therefore only ever waits for jobs that some thread is running, never for a queued one, so a
// job that waits for a run whose tasks need this pool (a nested run of its own tree) cannot take
// the pool's last free thread away from the work it waits for.
struct Batch {
  explicit Batch(std::vector<std::function<asio::awaitable<void>()>> given)
      : jobs(std::move(given)), failures(jobs.size()), remaining(jobs.size()) {}

  std::vector<std::function<asio::awaitable<void>()>> jobs;
  std::vector<std::exception_ptr> failures;
  std::atomic<std::size_t> next{0};  // the first job nobody has claimed
  std::atomic<std::size_t> remaining;
  AsyncSignal done;  // fired when the last job has ended

  // The index of a job the caller now owns, or none when every job is taken.
  std::optional<std::size_t> claim() {
    const std::size_t index = next.fetch_add(1, std::memory_order_acq_rel);
    if (index >= jobs.size()) return std::nullopt;
    return index;
  }

  // A job has ended (`failure` set when it failed or could not be started).
  void job_ended(std::size_t index, std::exception_ptr failure) {
    failures[index] = std::move(failure);
    if (remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) done.fire();
  }
};

// Posted once per job: on a pool thread, claims the next job nobody has taken and starts it there.
// One that finds every job taken (the waiting thread ran it) does nothing. A job that cannot be
// started (memory exhausted) ends at once with that failure.
void claim_on_pool(const ThreadPool::executor_type& pool, const std::shared_ptr<Batch>& batch) {
  const std::optional<std::size_t> index = batch->claim();
  if (!index) return;
  try {
    std::function<asio::awaitable<void>()> job = std::move(batch->jobs[*index]);
    asio::co_spawn(pool, std::move(job),
                   [batch, i = *index](std::exception_ptr failure) { batch->job_ended(i, std::move(failure)); });
  } catch (...) {
    batch->job_ended(*index, std::current_exception());
  }
}

}  // namespace

std::shared_ptr<WorkerPool> WorkerPool::create(std::size_t threads) {
  std::shared_ptr<WorkerPool> pool(new WorkerPool(std::max<std::size_t>(threads, 1)));
  std::lock_guard lock(registry_mutex());
  auto& pools = registry();
  std::erase_if(pools, [](const std::weak_ptr<WorkerPool>& p) { return p.expired(); });
  pools.push_back(pool);
  return pool;
}

WorkerPool::WorkerPool(std::size_t threads) : threads_(threads), pool_(threads, "the engine's worker pool") {
  after_fork_.emplace([this] {
    auto fresh = std::make_unique<Sync>();
    fresh->stopped = sync_->stopped;
    (void)sync_.release();  // the parent's: never touched again
    sync_ = std::move(fresh);
  });
}

WorkerPool::~WorkerPool() {
  after_fork_.reset();
  shutdown();
}

bool WorkerPool::enter() {
  std::lock_guard lock(sync_->mutex);
  if (sync_->stopped) return false;
  ++sync_->in_flight;
  return true;
}

void WorkerPool::leave() {
  std::lock_guard lock(sync_->mutex);
  if (--sync_->in_flight == 0) sync_->idle.notify_all();
}

asio::awaitable<std::vector<std::exception_ptr>> WorkerPool::run_all(
    std::vector<std::function<asio::awaitable<void>()>> jobs) {
  co_return co_await dispatch(std::move(jobs), true);
}

asio::awaitable<std::vector<std::exception_ptr>> WorkerPool::run_all_off_thread(
    std::vector<std::function<asio::awaitable<void>()>> jobs) {
  co_return co_await dispatch(std::move(jobs), false);
}

asio::awaitable<std::vector<std::exception_ptr>> WorkerPool::dispatch(
    std::vector<std::function<asio::awaitable<void>()>> jobs, bool caller_helps) {
  if (jobs.empty() || (caller_helps && jobs.size() < 2) || !enter()) {
    InlineTaskRunner inline_runner;
    co_return co_await inline_runner.run_all(std::move(jobs));
  }
  struct Leave {
    WorkerPool* pool;
    ~Leave() { pool->leave(); }
  } leave_on_exit{this};
  auto batch = std::make_shared<Batch>(std::move(jobs));
  const std::size_t count = batch->jobs.size();
  const ThreadPool::executor_type pool = pool_.get_executor();
  for (std::size_t i = 0; i < count; ++i) {
    try {
      asio::post(pool, [pool, batch] { claim_on_pool(pool, batch); });
    } catch (...) {
      // Jobs left without a claimer: the caller runs them, or they fail with why they could not start.
      if (caller_helps) break;
      const std::exception_ptr failure = std::current_exception();
      while (const std::optional<std::size_t> index = batch->claim()) batch->job_ended(*index, failure);
      break;
    }
  }
  // The waiting thread runs the jobs no pool thread has reached yet, one after another, as an
  // engine without a pool would.
  if (caller_helps) {
    while (const std::optional<std::size_t> index = batch->claim()) {
      std::exception_ptr failure;
      try {
        std::function<asio::awaitable<void>()> job = std::move(batch->jobs[*index]);
        co_await job();
      } catch (...) {
        failure = std::current_exception();
      }
      batch->job_ended(*index, std::move(failure));
    }
  }
  co_await batch->done.wait();
  co_return std::move(batch->failures);
}

void WorkerPool::shutdown() {
  HostLockReleased unlocked;  // the batches in flight may need it to finish
  {
    Sync& sync = *sync_;
    std::unique_lock lock(sync.mutex);
    sync.stopped = true;
    sync.idle.wait(lock, [&] { return sync.in_flight == 0; });
  }
  pool_.join();
}

void shutdown_worker_pools() {
  std::vector<std::shared_ptr<WorkerPool>> live;
  {
    std::lock_guard lock(registry_mutex());
    for (auto& weak : registry())
      if (auto pool = weak.lock()) live.push_back(std::move(pool));
    registry().clear();
  }
  for (auto& pool : live) pool->shutdown();
}

}  // namespace quillmar::graph
