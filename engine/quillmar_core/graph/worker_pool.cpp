#include "quillmar_core/graph/worker_pool.hpp"

#include <pthread.h>

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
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
    if (remaining.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    done.fire();
    remaining.notify_all();
  }

  // For a waiter that could not await `done` (memory exhausted): no job starts any more, and the
  // calling thread blocks until those running have ended, as they still use the waiter's state.
  void end_unawaited(const std::exception_ptr& why) {
    while (const std::optional<std::size_t> index = claim()) job_ended(*index, why);
    HostLockReleased unlocked;
    for (std::size_t left = remaining.load(std::memory_order_acquire); left != 0;
         left = remaining.load(std::memory_order_acquire))
      remaining.wait(left, std::memory_order_acquire);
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
  pool->self_ = pool;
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
    std::vector<std::function<asio::awaitable<void>()>> jobs, BatchStops stops) {
  co_return co_await dispatch(std::move(jobs), Caller::RunsALoneJob, std::move(stops));
}

asio::awaitable<std::vector<std::exception_ptr>> WorkerPool::run_all_off_thread(
    std::vector<std::function<asio::awaitable<void>()>> jobs, BatchStops stops) {
  co_return co_await dispatch(std::move(jobs), Caller::RunsNone, std::move(stops));
}

asio::awaitable<std::vector<std::exception_ptr>> WorkerPool::run_all_inside(
    std::vector<std::function<asio::awaitable<void>()>> jobs, BatchStops stops) {
  co_return co_await dispatch(std::move(jobs), Caller::Helps, std::move(stops));
}

asio::awaitable<std::vector<std::exception_ptr>> WorkerPool::dispatch(
    std::vector<std::function<asio::awaitable<void>()>> jobs, Caller caller, BatchStops stops) {
  if (jobs.empty() || (caller != Caller::RunsNone && jobs.size() < 2) || !enter()) {
    InlineTaskRunner inline_runner;
    co_return co_await inline_runner.run_all(std::move(jobs));
  }
  struct Leave {
    WorkerPool* pool;
    ~Leave() { pool->leave(); }
  } leave_on_exit{this};
  const ThreadPool::executor_type pool = pool_.get_executor();
  // A run driven on one of the pool's own threads (a task's nested run) holds that thread.
  if (caller == Caller::RunsALoneJob && pool.running_in_this_thread()) caller = Caller::Helps;
  auto batch = std::make_shared<Batch>(std::move(jobs));
  const std::size_t count = batch->jobs.size();
  // A stop takes every job nobody has started away from the pool: the wait is then for running
  // jobs only, which end at the stop themselves.
  const std::exception_ptr not_started = std::make_exception_ptr(JobNotStarted());
  std::vector<std::pair<std::shared_ptr<CancelToken>, std::uint64_t>> watches;
  watches.reserve(stops.size());
  struct Unwatch {
    std::vector<std::pair<std::shared_ptr<CancelToken>, std::uint64_t>>& watches;
    ~Unwatch() {
      for (auto& [token, id] : watches) token->remove_callback(id);
    }
  } unwatch{watches};
  for (auto& token : stops) {
    if (!token) continue;
    const std::uint64_t id = token->on_cancel([batch, not_started] {
      while (const std::optional<std::size_t> index = batch->claim()) batch->job_ended(*index, not_started);
    });
    watches.emplace_back(token, id);
  }
  for (std::size_t i = 0; i < count; ++i) {
    try {
      asio::post(pool, [pool, batch] { claim_on_pool(pool, batch); });
    } catch (...) {
      // Jobs left without a claimer: the caller runs them, or they fail with why they could not start.
      if (caller == Caller::Helps) break;
      const std::exception_ptr failure = std::current_exception();
      while (const std::optional<std::size_t> index = batch->claim()) batch->job_ended(*index, failure);
      break;
    }
  }
  // The waiting thread runs the jobs no pool thread has reached yet, one after another, as an
  // engine without a pool would.
  if (caller == Caller::Helps) {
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
  std::exception_ptr unawaited;
  try {
    co_await batch->done.wait();
  } catch (...) {
    unawaited = std::current_exception();
  }
  if (unawaited) {
    batch->end_unawaited(unawaited);
    std::rethrow_exception(unawaited);
  }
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
  join_stand_ins(true);
}

namespace {

// How often an idle stand-in looks whether it is still wanted.
constexpr std::chrono::milliseconds kStandInCheck{50};

// A loan: ends its thread's share of a stand-in when dropped.
struct ThreadLoan {
  std::shared_ptr<WorkerPool> pool;
  std::thread::id borrower;
  std::function<void()> end;
  ~ThreadLoan() { end(); }
};

}  // namespace

// In a forked child, on the first use of `sync` (whose mutex the caller holds): the parent's loans
// and stand-in threads are not this process's. The threads are left as they are (never joined or
// destroyed), and the child starts with none.
void WorkerPool::forget_parent_stand_ins(Sync& sync) {
  if (sync.generation == fork_generation()) return;
  new std::vector<std::thread>(std::move(sync.stand_ins));  // leaked: the parent's threads
  sync.stand_ins.clear();
  sync.stand_ins_ended.clear();
  sync.loans.clear();
  sync.stand_ins_serving = 0;
  sync.generation = fork_generation();
}

std::shared_ptr<void> WorkerPool::lend_thread() {
  std::shared_ptr<WorkerPool> self = self_.lock();
  if (!self) return nullptr;
  join_stand_ins(false);
  const std::thread::id borrower = std::this_thread::get_id();
  auto loan = std::make_shared<ThreadLoan>();
  loan->pool = self;
  loan->borrower = borrower;
  loan->end = [this, borrower] { end_loan(borrower); };
  Sync& sync = *sync_;
  std::lock_guard lock(sync.mutex);
  if (sync.stopped) return nullptr;  // the pool runs everything inline now
  forget_parent_stand_ins(sync);
  auto [at, first] = sync.loans.try_emplace(borrower, 0);
  if (!first) {
    ++at->second;
    return loan;
  }
  try {
    sync.stand_ins.reserve(sync.stand_ins.size() + 1);
    sync.stand_ins.push_back(start_thread("a stand-in thread of the engine's worker pool",
                                          [this, &sync] { serve_as_stand_in(sync); }));
  } catch (...) {
    sync.loans.erase(at);
    throw;
  }
  at->second = 1;
  ++sync.stand_ins_serving;
  return loan;
}

void WorkerPool::end_loan(std::thread::id borrower) noexcept {
  Sync& sync = *sync_;
  std::lock_guard lock(sync.mutex);
  forget_parent_stand_ins(sync);
  auto at = sync.loans.find(borrower);
  if (at == sync.loans.end()) return;  // a loan of the parent's, ended in a forked child
  if (--at->second == 0) sync.loans.erase(at);
}

void WorkerPool::serve_as_stand_in(Sync& sync) {
  prepare_thread_locals();
  asio::io_context* io = nullptr;
  try {
    io = &pool_.get_executor().context();
  } catch (...) {
  }
  for (;;) {
    {
      std::lock_guard lock(sync.mutex);
      if (!io || sync.stopped || io->stopped() || sync.stand_ins_serving > sync.loans.size()) {
        --sync.stand_ins_serving;
        try {
          sync.stand_ins_ended.push_back(std::this_thread::get_id());
        } catch (...) {
          // Joined at shutdown instead.
        }
        break;
      }
    }
    try {
      io->run_one_for(kStandInCheck);
    } catch (const abi::__forced_unwind&) {
      throw;  // a cancelled thread must unwind
    } catch (...) {
    }
  }
  end_thread_library_state();
}

void WorkerPool::join_stand_ins(bool all) {
  std::vector<std::thread> joined;
  {
    Sync& sync = *sync_;
    std::lock_guard lock(sync.mutex);
    forget_parent_stand_ins(sync);
    if (all) {
      joined = std::move(sync.stand_ins);
      sync.stand_ins.clear();
      sync.stand_ins_ended.clear();
    } else {
      for (const std::thread::id id : sync.stand_ins_ended) {
        auto at = std::find_if(sync.stand_ins.begin(), sync.stand_ins.end(),
                               [id](const std::thread& thread) { return thread.get_id() == id; });
        if (at == sync.stand_ins.end()) continue;
        joined.push_back(std::move(*at));
        sync.stand_ins.erase(at);
      }
      sync.stand_ins_ended.clear();
    }
  }
  for (auto& thread : joined) join_unless_self(thread);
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
