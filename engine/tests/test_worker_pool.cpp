// The worker pool, and the run loop's use of it, of the node cache and of retry policies.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <set>
#include <thread>

#include "graph_test_support.hpp"
#include "quillmar_core/dispatch_lineage.hpp"
#include "quillmar_core/errors.hpp"
#include "quillmar_core/graph/node_interrupt.hpp"
#include "quillmar_core/graph/worker_pool.hpp"

using namespace quillmar;
using namespace quillmar::graph;
using namespace quillmar::graph::testing;

namespace {

// Lets `n` callers through together; a caller gives up (returning false) when the others do not
// arrive in time, so a serial run fails the test instead of hanging it.
class Rendezvous {
 public:
  // Each Rendezvous serves one meeting: arrived_ only grows, so once n_ callers have come every
  // later caller passes at once.
  explicit Rendezvous(int n) : n_(n) {}
  bool arrive_and_wait() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    // Wakes callers already waiting so they re-check the count; without it only the last arrival
    // would pass and the earlier ones would sit out the full ten seconds and return false.
    cv_.notify_all();
    // wait_for with a predicate returns the predicate's value at the end, so a timeout with fewer
    // than n_ arrivals gives false rather than throwing.
    return cv_.wait_for(lock, std::chrono::seconds(10), [this] { return arrived_ >= n_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int arrived_ = 0;
  const int n_;
};

using Job = std::function<asio::awaitable<void>()>;

// failures holds one entry per job, in job order, null for a job that ended normally; resumed_on
// is the thread the coroutine continued on after the batch.
struct BatchResult {
  std::vector<std::exception_ptr> failures;
  std::thread::id resumed_on;
};

// The batch through run_all, or run_all_inside when `inside`.
BatchResult run_batch(TaskRunner& runner, std::vector<Job> jobs, bool inside = false) {
  // A private io_context per call: io.run() below blocks until the spawned coroutine ends, so
  // run_batch returns only after the whole batch is done.
  asio::io_context io;
  BatchResult out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        if (inside) {
          out.failures = co_await runner.run_all_inside(std::move(jobs));
        } else {
          out.failures = co_await runner.run_all(std::move(jobs));
        }
        // Read after the co_await, so it names the thread that resumed the coroutine, which the
        // tests compare with the calling thread.
        out.resumed_on = std::this_thread::get_id();
      },
      [](std::exception_ptr e) {
        // An exception escaping the coroutine is rethrown out of io.run() instead of being dropped
        // by the completion handler.
        if (e) std::rethrow_exception(e);
      });
  io.run();
  return out;
}

// Same shape as run_batch but through run_all_off_thread, and without recording the resuming
// thread.
std::vector<std::exception_ptr> run_all_off_thread_batch(TaskRunner& runner, std::vector<Job> jobs) {
  asio::io_context io;
  std::vector<std::exception_ptr> failures;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> { failures = co_await runner.run_all_off_thread(std::move(jobs)); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  return failures;
}

// fan has no edge to work, so work runs only through Sends; each work task's write to results is
// appended by the reducer.
const char* kFanToWorkers = R"({
  "topology_version": 1,
  "channels": {"results": {"reducer": "append"}},
  "nodes": {"fan": {"type": "fn"}, "work": {"type": "fn"}},
  "edges": [{"from": "__start__", "to": "fan"}, {"from": "work", "to": "__end__"}]})";

// One Send to "work" per item, each carrying its own {"item": item} state; an empty list gives a
// result with no sends.
NodeResult send_items(const std::vector<json>& items) {
  NodeResult result;
  for (const auto& item : items) result.sends.push_back(Send{"work", {{"item", item}}, ""});
  return result;
}

struct Engine {
  // Shared with the engine so tests can read checkpoints directly, as the fork test does.
  std::shared_ptr<InMemoryCheckpointStore> store = std::make_shared<InMemoryCheckpointStore>();
  std::unique_ptr<GraphEngine> engine;
  explicit Engine(const char* text) {
    // Called before compile, whose topologies use nodes of type "fn".
    register_fn_type();
    engine = GraphEngine::compile(json::parse(text), {}, store);
  }
  RunResult run(const std::string& thread, json input = json::object(), RunMetadata metadata = {}) {
    RunConfig config;
    config.thread_id = thread;
    config.input = std::move(input);
    return engine->run(config, metadata);
  }
};

}  // namespace

TEST(WorkerPool, RunsABatchTogetherOnItsThreadsAndReportsFailuresInJobOrder) {
  // Three jobs meet at a Rendezvous of three, so each meets the others only if all three run at
  // once, one per pool thread.
  auto pool = WorkerPool::create(3);
  Rendezvous all(3);
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::atomic<int> met{0};
  std::vector<Job> jobs;
  for (int i = 0; i < 3; ++i)
    jobs.push_back([&, i]() -> asio::awaitable<void> {
      if (all.arrive_and_wait()) ++met;
      {
        std::lock_guard lock(mutex);
        // Guarded because the jobs insert from different threads at the same time.
        threads.insert(std::this_thread::get_id());
      }
      // Job 1 throws; the other two still run, and its exception lands at index 1 of failures.
      if (i == 1) throw std::runtime_error("job 1");
      co_return;
    });
  BatchResult result = run_batch(*pool, std::move(jobs));
  EXPECT_EQ(met.load(), 3);
  EXPECT_EQ(threads.size(), 3u);
  // No job ran on the calling thread, while the continuation came back to it.
  EXPECT_FALSE(threads.count(std::this_thread::get_id()));
  EXPECT_EQ(result.resumed_on, std::this_thread::get_id());
  ASSERT_EQ(result.failures.size(), 3u);
  EXPECT_FALSE(result.failures[0]);
  EXPECT_TRUE(result.failures[1]);
  EXPECT_FALSE(result.failures[2]);
}

TEST(WorkerPool, RunsInlineAfterShutdown) {
  auto pool = WorkerPool::create(2);
  // Shuts the pools down after this one was made; jobs given to it afterwards run on the caller's
  // thread, one after another.
  shutdown_worker_pools();
  std::vector<std::thread::id> seen(2);
  std::vector<Job> jobs;
  for (int i = 0; i < 2; ++i)
    jobs.push_back([&seen, i]() -> asio::awaitable<void> {
      seen[i] = std::this_thread::get_id();
      co_return;
    });
  run_batch(*pool, std::move(jobs));
  EXPECT_EQ(seen, (std::vector<std::thread::id>(2, std::this_thread::get_id())));
}

// A job on a pool thread that waits, blocking its thread, for a batch of its own on the same pool
// (run_all_inside): every pool thread may be held so, and each nested batch is then run by the
// thread waiting for it.
TEST(WorkerPool, JobsThatWaitForNestedBatchesOfTheSamePoolAllEnd) {
  for (std::size_t threads : {2u, 4u}) {
    // With outer at or above the thread count, every pool thread can be blocked in a nested wait
    // at once; e.g. 4 threads and 32 outer jobs expect 96 inner jobs.
    for (std::size_t outer : {threads, 2 * threads, 8 * threads}) {
      auto pool = WorkerPool::create(threads);
      std::atomic<int> inner_done{0};
      std::vector<Job> jobs;
      for (std::size_t i = 0; i < outer; ++i)
        jobs.push_back([&]() -> asio::awaitable<void> {
          std::vector<Job> nested;
          for (int k = 0; k < 3; ++k)
            nested.push_back([&]() -> asio::awaitable<void> {
              ++inner_done;
              co_return;
            });
          // The nested batch runs on a fresh io_context on this pool thread, which stays blocked
          // until the batch ends.
          BatchResult inner = run_batch(*pool, std::move(nested), true);  // blocks this thread
          for (const auto& failure : inner.failures) EXPECT_FALSE(failure);
          co_return;
        });
      BatchResult result = run_batch(*pool, std::move(jobs));
      for (const auto& failure : result.failures) EXPECT_FALSE(failure);
      EXPECT_EQ(inner_done.load(), static_cast<int>(3 * outer)) << threads << " threads, " << outer << " jobs";
    }
  }
}

// While every pool thread is held, the waiting thread of run_all_inside runs the whole batch itself,
// in job order.
TEST(WorkerPool, TheWaitingThreadRunsWhatNoPoolThreadReaches) {
  // Both pool threads are taken by the holders below, so none can reach the later batch.
  auto pool = WorkerPool::create(2);
  std::mutex mutex;
  std::condition_variable cv;
  int holding = 0;
  bool release = false;
  std::vector<Job> holders;
  for (int i = 0; i < 2; ++i)
    holders.push_back([&]() -> asio::awaitable<void> {
      std::unique_lock lock(mutex);
      ++holding;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      co_return;
    });
  // run_all_off_thread_batch blocks until the holders end, which needs release, so it runs on its
  // own thread.
  std::thread held([&] { run_all_off_thread_batch(*pool, std::move(holders)); });
  {
    std::unique_lock lock(mutex);
    // Waits until both holders are inside their jobs, so no pool thread is free when the next
    // batch starts.
    cv.wait(lock, [&] { return holding == 2; });
  }
  std::vector<int> order;
  std::vector<Job> jobs;
  for (int i = 0; i < 4; ++i)
    jobs.push_back([&order, i]() -> asio::awaitable<void> {
      order.push_back(i);
      co_return;
    });
  // Only the waiting thread can run these four jobs, so order is filled by one thread and must
  // come out 0, 1, 2, 3.
  run_batch(*pool, std::move(jobs), true);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  // Releasing first lets the holders end, so the holding thread's batch returns and the join ends.
  held.join();
}

// A batch's stop ends its wait for jobs no thread has started (they fail with JobNotStarted and
// never start later), for every way of awaiting it, while the pool's threads stay held and a job
// already running ends as it does. A token cancelled before the batch stops it at once.
TEST(WorkerPool, AStopEndsTheWaitForJobsNobodyStarted) {
  for (const bool cancelled_first : {false, true}) {
    for (const int mode : {0, 1, 2}) {  // run_all, run_all_off_thread, run_all_inside
      // A one-thread pool, taken by the single holder below.
      auto pool = WorkerPool::create(1);
      std::mutex mutex;
      std::condition_variable cv;
      bool holding = false, release = false;
      std::vector<Job> holder;
      holder.push_back([&]() -> asio::awaitable<void> {
        std::unique_lock lock(mutex);
        holding = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        co_return;
      });
      std::thread held([&] { run_all_off_thread_batch(*pool, std::move(holder)); });
      {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return holding; });
      }
      auto token = std::make_shared<CancelToken>();
      if (cancelled_first) token->cancel();
      std::atomic<int> started{0};
      std::vector<Job> jobs;
      for (int i = 0; i < 3; ++i)
        jobs.push_back([&, i]() -> asio::awaitable<void> {
          ++started;
          // The helping thread's first job stops the batch while it runs.
          if (i == 0) token->cancel();
          co_return;
        });
      std::thread stopper;
      // In run_all and run_all_off_thread no thread can reach the jobs while the pool is held, so
      // only this delayed cancel ends the wait; in run_all_inside the waiting thread runs job 0,
      // which cancels.
      if (mode != 2 && !cancelled_first)
        stopper = std::thread([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          token->cancel();
        });
      asio::io_context io;
      std::vector<std::exception_ptr> failures;
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            BatchStops stops{nullptr, token};
            if (mode == 0) failures = co_await pool->run_all(std::move(jobs), stops);
            if (mode == 1) failures = co_await pool->run_all_off_thread(std::move(jobs), stops);
            if (mode == 2) failures = co_await pool->run_all_inside(std::move(jobs), stops);
          },
          [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
          });
      io.run();
      if (stopper.joinable()) stopper.join();
      ASSERT_EQ(failures.size(), 3u);
      // Only run_all_inside with a live token starts anything: job 0 runs and cancels, so jobs 1
      // and 2 fail; in every other case all three fail unstarted.
      const int expected_started = (mode == 2 && !cancelled_first) ? 1 : 0;
      EXPECT_EQ(started.load(), expected_started) << mode << " " << cancelled_first;
      for (int i = expected_started; i < 3; ++i) {
        ASSERT_TRUE(failures[i]) << mode << " " << i;
        // failures[0] is not checked when job 0 ran, since it ended normally.
        EXPECT_THROW(std::rethrow_exception(failures[i]), JobNotStarted);
      }
      {
        std::lock_guard lock(mutex);
        release = true;
      }
      cv.notify_all();
      held.join();
      // Read again after the pool is free: the unstarted jobs were dropped, not deferred.
      EXPECT_EQ(started.load(), expected_started);  // none started once the pool was free again
    }
  }
}

TEST(WorkerPool, OffThreadBatchesRunNothingOnTheWaitingThread) {
  auto pool = WorkerPool::create(2);
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::vector<Job> jobs;
  for (int i = 0; i < 6; ++i)
    jobs.push_back([&]() -> asio::awaitable<void> {
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
      co_return;
    });
  // Six jobs on two pool threads; failures still holds one entry per job.
  std::vector<std::exception_ptr> failures = run_all_off_thread_batch(*pool, std::move(jobs));
  EXPECT_EQ(failures.size(), 6u);
  EXPECT_FALSE(threads.count(std::this_thread::get_id()));
}

// Each task of a run on a pool runs the same engine again, with a fan-out of its own: as many
// tasks as the pool has threads, and more, all end.
TEST(ParallelRun, TasksThatRunTheirOwnEngineAgainEnd) {
  for (std::size_t threads : {2u, 4u}) {
    Engine e(kFanToWorkers);
    e.engine->set_worker_count(threads);
    const std::size_t outer = 2 * threads;
    // rfind(prefix, 0) == 0 tests for a prefix: the outer run fans out to outer items, each nested
    // run to three.
    bodies()["fan"] = [outer](const NodeInput& in) {
      std::vector<json> items{100, 101, 102};
      if (in.ctx.thread_id.rfind("outer", 0) == 0) {
        items.clear();
        for (std::size_t i = 0; i < outer; ++i) items.push_back(static_cast<int>(i));
      }
      return send_items(items);
    };
    std::atomic<int> nested{0};
    bodies()["work"] = [&](const NodeInput& in) {
      if (in.ctx.thread_id.rfind("outer", 0) == 0) {
        RunConfig config;
        // Each task gets its own thread id from its item's JSON text, e.g. item 3 gives "inner-3",
        // so nested runs keep separate checkpoints.
        config.thread_id = "inner-" + in.state.get("item").dump();
        RunResult inner = e.engine->run(config, RunMetadata{});
        if (value_of(inner, "results").size() == 3) ++nested;
      }
      return writes({write("results", in.state.get("item"))});
    };
    RunResult result = e.run("outer");
    // e.g. 2 threads: 4 outer tasks, each having seen a nested run with 3 results.
    EXPECT_EQ(value_of(result, "results").size(), outer);
    EXPECT_EQ(nested.load(), static_cast<int>(outer));
  }
}

// A run started by a node's code (as a host's callback starts one, inside the node's lineage) stops
// with the node's run, with a pool and without: once the outer run is stopped, the nested run's
// nodes never start.
TEST(ParallelRun, RunsStartedByANodesCodeStopWithItsRun) {
  for (std::size_t threads : {1u, 2u}) {
    Engine inner(kFanToWorkers);
    inner.engine->set_worker_count(threads);
    Engine outer(kFanToWorkers);
    outer.engine->set_worker_count(threads);
    auto stop = std::make_shared<CancelToken>();
    std::atomic<int> inner_tasks{0};
    std::string nested_error;
    bodies()["fan"] = [](const NodeInput& in) {
      // Nested runs would fan out to two items, the outer run to one.
      return send_items(in.ctx.thread_id.rfind("inner", 0) == 0 ? std::vector<json>{1, 2} : std::vector<json>{0});
    };
    bodies()["work"] = [&](const NodeInput& in) {
      if (in.ctx.thread_id.rfind("inner", 0) == 0) {
        ++inner_tasks;
        return writes({write("results", in.state.get("item"))});
      }
      // Cancelled before the nested run starts, so that run starts already stopped.
      stop->cancel();  // the outer run is stopped while its node runs
      // Puts the node's dispatch lineage in effect for the nested run, which is how it learns of
      // the outer run's stop.
      DispatchLineageScope inside(in.ctx.dispatch_lineage);
      try {
        inner.run("inner-" + std::to_string(threads));
      } catch (const CancelledError& error) {
        nested_error = error.what();
      }
      return writes({write("results", in.state.get("item"))});
    };
    RunConfig config;
    config.thread_id = "outer";
    config.cancel_token = stop;
    EXPECT_THROW(outer.engine->run(config, RunMetadata{}), CancelledError);
    EXPECT_NE(nested_error.find("run cancelled"), std::string::npos) << threads << ": " << nested_error;
    // Neither nested work task ran, with one thread and with two.
    EXPECT_EQ(inner_tasks.load(), 0) << threads;
  }
}

TEST(ParallelRun, SendBranchesRunTogetherAndMergeInSendOrder) {
  // Four sends meet only when four workers run them together.
  Rendezvous all(4);
  std::atomic<int> met{0};
  bodies()["fan"] = [](const NodeInput&) { return send_items({0, 1, 2, 3}); };
  bodies()["work"] = [&](const NodeInput& in) {
    if (all.arrive_and_wait()) ++met;
    // The first send finishes last.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * (3 - in.state.get("item").get<int>())));
    return writes({write("results", in.state.get("item"))});
  };
  Engine e(kFanToWorkers);
  e.engine->set_worker_count(4);
  EXPECT_EQ(e.engine->worker_count(), 4u);
  RunResult result = e.run("t");
  EXPECT_EQ(met.load(), 4);
  EXPECT_EQ(value_of(result, "results"), json::parse("[0, 1, 2, 3]"));
  EXPECT_EQ(result.execution_trace, (std::vector<std::string>{"fan", "work", "work", "work", "work"}));
}

TEST(ParallelRun, ResizingIsRefusedWhileARunIsInFlight) {
  std::mutex mutex;
  std::condition_variable cv;
  bool started = false, release = false;
  // Holds the run inside fan until release, so the resize attempts below meet a run in flight.
  bodies()["fan"] = [&](const NodeInput&) {
    std::unique_lock lock(mutex);
    started = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return NodeResult{};
  };
  Engine e(kFanToWorkers);
  std::thread runner([&] { e.run("t"); });
  {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return started; });
  }
  EXPECT_THROW(e.engine->set_worker_count(2), std::runtime_error);
  EXPECT_THROW(e.engine->set_worker_count_auto(), std::runtime_error);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  runner.join();
  // The refused calls left the count as it was: one.
  EXPECT_EQ(e.engine->worker_count(), 1u);
  e.engine->set_worker_count(2);
  EXPECT_EQ(e.engine->worker_count(), 2u);
  // Zero is raised to one worker.
  e.engine->set_worker_count(0);
  EXPECT_EQ(e.engine->worker_count(), 1u);
}

TEST(ParallelRun, RepeatedInputsOfOneStepRunOnceAndHitTheCache) {
  std::atomic<int> calls{0};
  // Inputs 7 and 8 miss the cache and run; the two later 7s hit it, giving 2 calls, 2 hits, 2
  // misses.
  bodies()["fan"] = [](const NodeInput&) { return send_items({7, 7, 8, 7}); };
  bodies()["work"] = [&](const NodeInput& in) {
    ++calls;
    return writes({write("results", in.state.get("item"))});
  };
  Engine e(kFanToWorkers);
  e.engine->set_worker_count(4);
  e.engine->set_node_cache_enabled("work", true, CacheKeyPolicy{});
  RunResult result = e.run("t");
  EXPECT_EQ(value_of(result, "results"), json::parse("[7, 7, 8, 7]"));
  // Cached tasks still appear in the trace: fan plus four work entries.
  EXPECT_EQ(result.execution_trace.size(), 5u);
  EXPECT_EQ(calls.load(), 2);
  const NodeCache& cache = e.engine->node_cache();
  EXPECT_EQ(cache.hit_count(), 2u);
  EXPECT_EQ(cache.miss_count(), 2u);
  EXPECT_EQ(cache.size(), 0u);  // execution-scoped entries end with their run
  e.run("t2");
  // The new run finds an empty cache and calls work twice again.
  EXPECT_EQ(calls.load(), 4);
}

TEST(NodeCacheKey, ReusableEntriesAreKeptApartByOwnerScope) {
  std::atomic<int> calls{0};
  bodies()["fan"] = [](const NodeInput&) { return send_items({1}); };
  bodies()["work"] = [&](const NodeInput& in) {
    ++calls;
    return writes({write("results", in.state.get("item"))});
  };
  Engine e(kFanToWorkers);
  // Reusable entries outlive the run, keyed apart by the run's owner scope.
  e.engine->set_node_cache_enabled("work", true, CacheKeyPolicy{CacheScope::Reusable, {}});
  RunMetadata tenant_a, tenant_b;
  tenant_a.owner_scope = "tenant-a";
  tenant_b.owner_scope = "tenant-b";
  e.run("t1", json::object(), tenant_a);
  e.run("t2", json::object(), tenant_a);
  // t2 for the same tenant hits the entry t1 left.
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(value_of(e.run("t3", json::object(), tenant_b), "results"), json::parse("[1]"));
  EXPECT_EQ(calls.load(), 2);
  // One entry per owner scope: tenant-a and tenant-b.
  EXPECT_EQ(e.engine->node_cache().size(), 2u);
  e.engine->clear_node_cache();
  e.run("t4", json::object(), tenant_a);
  // After clearing, tenant-a misses again.
  EXPECT_EQ(calls.load(), 3);
}

TEST(RetryOrder, RunTimePoliciesComeBeforeTheDefinitions) {
  std::atomic<int> calls{0};
  bodies()["flaky"] = [&](const NodeInput& in) -> NodeResult {
    ++calls;
    // Attempts are counted from one: attempts 1 and 2 throw, attempt 3 succeeds.
    if (in.ctx.attempt < 3) throw std::runtime_error("not yet");
    return NodeResult{};
  };
  Engine e(R"({"topology_version": 1, "nodes": {"flaky": {"type": "fn", "retry_policy": {"max_retries": 0}}},
               "edges": [{"from": "__start__", "to": "flaky"}]})");
  // The definition allows no retry, so the single failing attempt ends the run.
  EXPECT_ANY_THROW(e.run("t1"));
  EXPECT_EQ(calls.load(), 1);
  RetryPolicy twice;
  twice.max_retries = 2;
  twice.initial_delay_ms = 1;
  // The run-time policy's two retries give the three attempts needed, 1 ms apart to begin with.
  e.engine->set_retry_policy(twice);
  calls = 0;
  EXPECT_NO_THROW(e.run("t2"));
  EXPECT_EQ(calls.load(), 3);
}

TEST(ThreadState, ForksAndUpdatesKeepTheFinishedTasksOfAnInterruptedStep) {
  std::atomic<int> calls{0};
  bodies()["fan"] = [](const NodeInput&) { return send_items({1, 2}); };
  bodies()["work"] = [&](const NodeInput& in) -> NodeResult {
    ++calls;
    // Item 2 interrupts unless resumed with a value; item 1 ends on its first call.
    if (in.state.get("item") == 2 && !in.ctx.resume_value) throw NodeInterrupt("ask", nullptr);
    return writes({write("results", in.state.get("item"))});
  };
  Engine e(kFanToWorkers);
  RunResult paused = e.run("t");
  ASSERT_TRUE(paused.interrupted);
  EXPECT_EQ(calls.load(), 2);
  const std::string copy = e.engine->fork("t", "t2", "");
  // fork returns the id of the checkpoint that becomes the new thread's latest.
  EXPECT_EQ(e.store->load_latest("t2")->id, copy);
  RunResult resumed = e.engine->resume("t2", "yes");
  EXPECT_EQ(value_of(resumed, "results"), json::parse("[1, 2]"));
  EXPECT_EQ(calls.load(), 3);  // only the interrupted task ran again
  // Forking and resuming t2 left t's latest checkpoint unchanged.
  EXPECT_EQ(e.store->load_latest("t")->id, paused.checkpoint_id);

  // The update is appended ahead of the kept result 1 and the resumed 2, giving [0, 1, 2].
  e.engine->update_state("t", {{"results", 0}}, "");
  EXPECT_EQ(value_of(e.engine->resume("t", "yes"), "results"), json::parse("[0, 1, 2]"));
  EXPECT_EQ(calls.load(), 4);
}
