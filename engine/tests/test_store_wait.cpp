// Store waits: a store's operations see the store-wait bound of the run that calls them, through
// the asynchronous defaults, and a wait its run's stop ends fails with the run's own error.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "graph_test_support.hpp"
#include "quillmar_core/errors.hpp"
#include "quillmar_core/graph/store_wait.hpp"
#include "quillmar_core/wait_watch.hpp"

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
