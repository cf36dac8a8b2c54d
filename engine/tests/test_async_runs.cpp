// Asynchronous runs sharing one I/O thread with a runner that has threads of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>

#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "graph_test_support.hpp"

using namespace quillmar;
using namespace quillmar::graph;
using namespace quillmar::graph::testing;

namespace {

// Runs a lone job inline (as a pool may for a synchronous run) unless asked to leave the caller's
// thread, where each job goes to the pool and the caller resumes on its own executor.
class PoolRunner : public TaskRunner {
 public:
  ~PoolRunner() override { pool_.join(); }

  asio::awaitable<std::vector<std::exception_ptr>> run_all(
      std::vector<std::function<asio::awaitable<void>()>> jobs, BatchStops = {}) override {
    InlineTaskRunner inline_runner;
    co_return co_await inline_runner.run_all(std::move(jobs));
  }

  asio::awaitable<std::vector<std::exception_ptr>> run_all_off_thread(
      std::vector<std::function<asio::awaitable<void>()>> jobs, BatchStops = {}) override {
    std::vector<std::exception_ptr> failures(jobs.size());
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      try {
        co_await asio::co_spawn(pool_, jobs[i](), asio::use_awaitable);
      } catch (...) {
        failures[i] = std::current_exception();
      }
    }
    co_return failures;
  }

  std::size_t concurrency() const override { return 2; }

 private:
  asio::thread_pool pool_{2};
};

std::unique_ptr<GraphEngine> one_node_engine(const std::string& body) {
  register_fn_type();
  json definition = json::parse(R"({"topology_version": 1, "channels": {"log": {"reducer": "append"}},
                                    "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "__end__"}]})");
  definition["nodes"] = {{"a", fn_node(body)}};
  return GraphEngine::compile(definition, {});
}

}  // namespace

TEST(AsyncRuns, ALoneBlockingTaskLeavesTheSharedThreadToOtherRuns) {
  std::promise<void> quick_ran;
  std::shared_future<void> ran = quick_ran.get_future().share();
  bodies()["async_blocker"] = [ran](const NodeInput&) {
    const bool released = ran.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    return writes({write("log", released ? "released" : "timed out")});
  };
  bodies()["async_quick"] = [&quick_ran](const NodeInput&) {
    quick_ran.set_value();
    return writes({write("log", "quick")});
  };
  auto blocking = one_node_engine("async_blocker");
  blocking->set_task_runner(std::make_shared<PoolRunner>());
  auto quick = one_node_engine("async_quick");

  // One thread drives both runs; the blocking task must not hold it.
  asio::io_context io;
  std::vector<json> logs;
  RunConfig config;
  for (GraphEngine* engine : {blocking.get(), quick.get()}) {
    asio::co_spawn(io, engine->run_async(config), [&](std::exception_ptr e, RunResult r) {
      ASSERT_FALSE(e);
      logs.push_back(value_of(r, "log"));
    });
  }
  io.run();
  std::sort(logs.begin(), logs.end());  // the two runs may finish in either order
  EXPECT_EQ(logs, (std::vector<json>{json::parse(R"(["quick"])"), json::parse(R"(["released"])")}));
}

TEST(AsyncRuns, SynchronousRunsKeepTheirTasksOnTheirThread) {
  const auto caller = std::this_thread::get_id();
  bool same_thread = false;
  bodies()["sync_where"] = [&](const NodeInput&) {
    same_thread = std::this_thread::get_id() == caller;
    return NodeResult{};
  };
  auto engine = one_node_engine("sync_where");
  engine->set_task_runner(std::make_shared<PoolRunner>());
  engine->run(RunConfig{});
  EXPECT_TRUE(same_thread);
}
