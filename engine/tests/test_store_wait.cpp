// Store waits: a store's operations see the store-wait bound of the run that calls them, through
// the asynchronous defaults, and a wait its run's stop ends fails with the run's own error.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "graph_test_support.hpp"
#include "quillmar_core/errors.hpp"
#include "quillmar_core/graph/store_wait.hpp"
#include "quillmar_core/offload.hpp"
#include "quillmar_core/wait_watch.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

using namespace quillmar;
using namespace quillmar::graph;
using namespace quillmar::graph::testing;
using Clock = std::chrono::steady_clock;

namespace {

// An in-memory store whose saves wait, as a database that does not answer would, until their
// waiter ends them (its own time-out: `limit_ms`).
struct UnansweringStore : InMemoryCheckpointStore {
  explicit UnansweringStore(long long limit_ms) : limit_ms(limit_ms) {}
  void save(const Checkpoint&) override {
    StoreWaiter waiter("unanswering store", limit_ms);
    for (;;) {
      std::this_thread::sleep_for(waiter.slice());
      waiter.check("a save");
    }
  }
  long long limit_ms;
};

const char* kOneNode = R"({"topology_version": 1, "channels": {"log": {"reducer": "append"}},
  "nodes": {"work": {"type": "fn"}},
  "edges": [{"from": "__start__", "to": "work"}, {"from": "work", "to": "__end__"}]})";

}  // namespace

TEST(StoreWait, ARunsDeadlineEndsItsStoresWaitWithTheRunsError) {
  register_fn_type();
  auto engine = GraphEngine::compile(json::parse(kOneNode), {}, std::make_shared<UnansweringStore>(0));
  RunConfig config;
  config.thread_id = "t";
  RunMetadata metadata;
  metadata.set_timeout_ms(200);
  const auto started = Clock::now();
  try {
    engine->run(config, metadata);
    FAIL() << "the run did not stop";
  } catch (const CancelledError& e) {
    EXPECT_EQ(std::string(e.what()), "deadline exceeded (while waiting for the checkpoint store)");
  }
  EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(200 + 500));
}

TEST(StoreWait, ARunsCancellationEndsItsStoresWaitWithTheRunsError) {
  register_fn_type();
  auto engine = GraphEngine::compile(json::parse(kOneNode), {}, std::make_shared<UnansweringStore>(0));
  RunConfig config;
  config.thread_id = "t";
  config.cancel_token = std::make_shared<CancelToken>();
  std::thread canceller([token = config.cancel_token] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    token->cancel();
  });
  try {
    engine->run(config);
    FAIL() << "the run did not stop";
  } catch (const CancelledError& e) {
    EXPECT_EQ(std::string(e.what()), "run cancelled (while waiting for the checkpoint store)");
  }
  canceller.join();
}

TEST(StoreWait, TheStoresOwnLimitEndsAWaitOutsideARun) {
  UnansweringStore store(100);
  Checkpoint checkpoint;
  checkpoint.id = "c";
  checkpoint.thread_id = "t";
  try {
    store.save(checkpoint);
    FAIL() << "the save did not end";
  } catch (const StoreWaitTimeout& e) {
    EXPECT_EQ(std::string(e.what()),
              "unanswering store: a save did not end within 100 ms (the store's wait_timeout_ms)");
  }
}

TEST(StoreWait, AnAsyncDefaultTakesTheBoundOfTheThreadThatCalledIt) {
  UnansweringStore store(0);
  Checkpoint checkpoint;
  auto stop = std::make_shared<CancelToken>();
  stop->cancel();
  asio::awaitable<void> save = [&] {
    StoreWaitScope bound(StoreWait{stop, std::nullopt});
    return store.save_async(checkpoint);
  }();
  EXPECT_FALSE(current_store_wait().stop);  // the scope ended before the operation runs
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(save), [&](std::exception_ptr e) { failure = e; });
  io.run();
  ASSERT_TRUE(failure);
  EXPECT_THROW(std::rethrow_exception(failure), CancelledError);
}

namespace {

// An in-memory store whose pending writes wait, as a database that holds their commit would, until
// their waiter ends them; it notes how each wait ended.
struct HoldingWritesStore : InMemoryCheckpointStore {
  explicit HoldingWritesStore(long long limit_ms) : limit_ms(limit_ms) {}
  void put_writes(const std::string&, const std::string&, const PendingWrite&) override {
    StoreWaiter waiter("holding store", limit_ms);
    filing = true;
    try {
      for (;;) {
        std::this_thread::sleep_for(waiter.slice());
        waiter.check("a filing");
      }
    } catch (const StoreWaitTimeout&) {
      ended_by_limit = true;
      throw;
    }
  }
  long long limit_ms;
  std::atomic<bool> filing{false};
  std::atomic<bool> ended_by_limit{false};
};

const char* kTwoTasks = R"({"topology_version": 1, "channels": {"log": {"reducer": "append"}},
  "nodes": {"done": {"type": "fn", "config": {"fn": "kept_done"}}, "stop": {"type": "fn", "config": {"fn": "kept_stop"}}},
  "edges": [{"from": "__start__", "to": "done"}, {"from": "__start__", "to": "stop"}]})";

}  // namespace

TEST(StoreWait, AKeptWorkWaitOutlivesItsCallersStopAndEndsAtTheStoresLimit) {
  // The thread's wait watch has stopped (Ctrl-C): it ends an ordinary wait, not one that keeps work.
  struct StoppedWatch : WaitWatch {
    void check() override {}
  } watch;
  watch.stop_token()->cancel();
  WaitWatchScope watched(&watch);
  StoreWaiter ordinary("a store", 0);
  EXPECT_THROW(ordinary.check("a statement"), CancelledError);
  StoreWaitScope bound(kept_work_wait());
  StoreWaiter limited("a store", 50);
  EXPECT_NO_THROW(limited.check("a filing"));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_THROW(limited.check("a filing"), StoreWaitTimeout);
  // A store without a time-out of its own still gives such a wait one.
  StoreWaiter unlimited("a store", 0);
  EXPECT_LE(unlimited.slice(std::chrono::hours(1)), std::chrono::milliseconds(kKeptWorkWaitMs));
}

TEST(StoreWait, TheWaitsOfOneKeepingWriteShareOneEndCountedFromWhenItBegan) {
  // The write began 40 ms ago: a wait made now (a statement after a wait for a pooled connection,
  // a try again) has what is left of the store's 50 ms, not 50 ms of its own.
  StoreWaitScope bound(kept_work_wait(StoreWait::Clock::now() - std::chrono::milliseconds(40)));
  EXPECT_TRUE(keeping_work());
  StoreWaiter later("a store", 50);
  EXPECT_LE(later.slice(std::chrono::hours(1)), std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(15));
  EXPECT_THROW(later.check("a statement"), StoreWaitTimeout);
  StoreWaiter too_late("a store", 50);
  EXPECT_THROW(too_late.check("connecting"), StoreWaitTimeout);
  {
    StoreWaitScope ordinary(StoreWait{});
    EXPECT_FALSE(keeping_work());
    StoreWaiter own("a store", 50);  // an ordinary wait counts from its own start
    EXPECT_NO_THROW(own.check("a statement"));
  }
}

TEST(StoreWait, AStoppedRunsFinishedResultIsFiledUnderTheStoresLimitAndItsErrorSaysWhatWasNotKept) {
  register_fn_type();
  auto token = std::make_shared<CancelToken>();
  bodies()["kept_done"] = [](const NodeInput&) { return NodeResult{{ChannelWrite{"log", json::array({"a"})}}}; };
  auto store = std::make_shared<HoldingWritesStore>(200);
  // The run stops while the other task's result is being filed.
  bodies()["kept_stop"] = [token, store](const NodeInput&) -> NodeResult {
    for (int i = 0; i < 30000 && !store->filing; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    token->cancel();
    throw std::runtime_error("stopped with the run");
  };
  auto engine = GraphEngine::compile(json::parse(kTwoTasks), {}, store);
  engine->set_worker_count(2);
  RunConfig config;
  config.thread_id = "t";
  config.cancel_token = token;
  try {
    engine->run(config);
    FAIL() << "the run did not stop";
  } catch (const CancelledError& e) {
    const std::string what = e.what();
    EXPECT_EQ(what.rfind("run cancelled (", 0), 0u) << what;
    EXPECT_NE(what.find("; what 1 task of step 1 got done was not kept: holding store: a filing did not end within "
                        "200 ms (the store's wait_timeout_ms)"),
              std::string::npos)
        << what;
  }
  EXPECT_TRUE(store->ended_by_limit);  // not by the run's stop, which came first
}

TEST(StoreWait, AJobNotStartedByItsEndNeverStartsAndOneStartedIsAwaitedToItsEnd) {
  asio::thread_pool workers(1);
  std::atomic<bool> busy_release{false};
  std::atomic<int> ran{0};
  // The only thread is busy past the queued job's end.
  asio::post(workers, [&] {
    while (!busy_release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  const auto late = [] { return std::make_exception_ptr(StoreWaitTimeout("a store: waiting for a thread did not end")); };
  asio::io_context io;
  const auto started = Clock::now();
  auto dropped = asio::co_spawn(io, await_job_started_by(workers.get_executor(), [&] { ++ran; },
                                                         Clock::now() + std::chrono::milliseconds(50), late),
                                asio::use_future);
  io.run();
  EXPECT_THROW(dropped.get(), StoreWaitTimeout);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
  busy_release = true;
  // A job that starts in time runs to its end, however long after its start-by time.
  io.restart();
  auto awaited = asio::co_spawn(io, await_job_started_by(workers.get_executor(), [&] {
                                  std::this_thread::sleep_for(std::chrono::milliseconds(80));
                                  ++ran;
                                  throw std::runtime_error("the job's own failure");
                                }, Clock::now() + std::chrono::seconds(5), late),
                                asio::use_future);
  io.run();
  EXPECT_THROW(awaited.get(), std::runtime_error);
  workers.join();
  EXPECT_EQ(ran.load(), 1);  // the dropped job never ran
}
