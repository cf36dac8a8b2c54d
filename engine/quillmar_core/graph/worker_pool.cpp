#include "quillmar_core/graph/worker_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <utility>
#include <vector>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include "quillmar_core/host_lock.hpp"
#include "quillmar_core/resume_on.hpp"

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

// The completion handler of a batch: the awaiting coroutine's.
using BatchHandler = asio::async_result<asio::use_awaitable_t<>, void()>::handler_type;

// One batch out on the pool. Made before the batch is started: starting it runs where nothing may
// throw, so it allocates nothing of its own.
struct Batch {
  std::optional<BatchHandler> handler;
  asio::any_io_executor home;
  std::atomic<std::size_t> remaining{0};
  std::vector<std::exception_ptr>* failures = nullptr;

  // Resumes the awaiting coroutine on its own executor.
  static void finish(const std::shared_ptr<Batch>& batch) {
    const asio::any_io_executor home = std::exchange(batch->home, asio::any_io_executor());
    resume_on(home, [batch]() { std::move (*batch->handler)(); });
  }

  // A job has ended (`failure` set when it failed or could not be started).
  static void job_ended(const std::shared_ptr<Batch>& batch, std::size_t index, std::exception_ptr failure) {
    (*batch->failures)[index] = std::move(failure);
    if (batch->remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) finish(batch);
  }
};

// Starts every job on `pool`; the batch completes on its home executor when the last one ends. A
// job that cannot be started (memory exhausted) ends at once with that failure.
void start_batch(const ThreadPool::executor_type& pool, std::vector<std::function<asio::awaitable<void>()>>& jobs,
                 const std::shared_ptr<Batch>& batch, BatchHandler handler) {
  // Tracked: the caller's context keeps running while the batch is out on the pool.
  batch->home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
  batch->handler.emplace(std::move(handler));
  // Once the last job is out, the awaiting coroutine may resume (and free `jobs`) on another
  // thread: nothing here touches the vectors after that.
  const std::size_t count = jobs.size();
  batch->remaining.store(count, std::memory_order_release);
  for (std::size_t i = 0; i < count; ++i) {
    try {
      std::function<asio::awaitable<void>()> job = std::move(jobs[i]);
      asio::co_spawn(pool, std::move(job),
                     [batch, i](std::exception_ptr failure) { Batch::job_ended(batch, i, std::move(failure)); });
    } catch (...) {
      Batch::job_ended(batch, i, std::current_exception());
    }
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
  // The fork found the count whole; the parent's batches never finish here.
  after_fork_.emplace([this] { sync_->in_flight = 0; });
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
    std::vector<std::function<asio::awaitable<void>()>> jobs, bool lone_job_inline) {
  if (jobs.empty() || (lone_job_inline && jobs.size() < 2) || !enter()) {
    InlineTaskRunner inline_runner;
    co_return co_await inline_runner.run_all(std::move(jobs));
  }
  struct Leave {
    WorkerPool* pool;
    ~Leave() { pool->leave(); }
  } leave_on_exit{this};
  std::vector<std::exception_ptr> failures(jobs.size());
  const ThreadPool::executor_type pool = pool_.get_executor();
  auto batch = std::make_shared<Batch>();
  batch->failures = &failures;
  // The initiation is handed to a coroutine by value, which GCC 12 may destroy twice: it captures
  // nothing with a destructor.
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&pool, &jobs, &batch](BatchHandler handler) { start_batch(pool, jobs, batch, std::move(handler)); },
      asio::use_awaitable);
  co_return failures;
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
