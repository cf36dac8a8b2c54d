// Exhausted memory where nothing may throw: destructors, handlers run by io_context threads,
// operation initiations and thread bodies hand the failure on instead of ending the process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "failing_allocations.hpp"
#include "quillmar_core/async_signal.hpp"
#include "quillmar_core/cancel_token.hpp"
#include "quillmar_core/json.hpp"
#include "quillmar_core/machinery_memory.hpp"
#include "quillmar_core/started_operation.hpp"
#include "quillmar_core/thread_pool.hpp"

using quillmar::AsyncSignal;
using quillmar::json;
using quillmar::ThreadPool;
using quillmar::graph::CancelToken;
using quillmar::testing::FailingAllocations;

namespace {

// A conversation-shaped value: an array of objects holding strings and nested arrays.
json messages(int count) {
  json list = json::array();
  for (int i = 0; i < count; ++i)
    list.push_back(json{{"role", "user"}, {"content", std::string(40, 'x')}, {"parts", json::array({i, "p"})}});
  return list;
}

}  // namespace

TEST(AllocationFailure, DestroyingAJsonValueAllocatesNothing) {
  for (json value : {messages(1000), json{{"messages", messages(50)}, {"n", 1}}, json::array({json::array()})}) {
    auto held = std::make_unique<json>(std::move(value));
    FailingAllocations failing;
    held.reset();  // inside the noexcept destructor
    EXPECT_EQ(failing.refused(), 0u);
  }
}

TEST(AllocationFailure, APoolThreadOutlivesAHandlerThatThrows) {
  ThreadPool pool(1);
  asio::post(pool.get_executor(), [] { throw std::bad_alloc(); });
  std::promise<void> ran;
  asio::post(pool.get_executor(), [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  pool.join();
}

TEST(AllocationFailure, ACancelledTokenRunsEveryCallbackWhenOneThrows) {
  CancelToken token;
  int ran = 0;
  token.on_cancel([&] {
    ++ran;
    throw std::bad_alloc();
  });
  token.on_cancel([&] { ++ran; });
  EXPECT_THROW(token.cancel(), std::bad_alloc);
  EXPECT_EQ(ran, 2);
  EXPECT_TRUE(token.is_cancelled());
}

TEST(AllocationFailure, AFiredSignalResumesItsWaiterWhenTheHandOverCannotAllocate) {
  asio::io_context io;
  AsyncSignal signal;
  std::atomic<bool> resumed{false};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await signal.wait();
        resumed = true;
      },
      asio::detached);
  io.poll();  // the waiter is parked
  ASSERT_FALSE(resumed);
  std::thread firing([&] {
    // A thread of its own has no cached blocks to post with, and the reserve is spent.
    FailingAllocations failing(1, FailingAllocations::ReserveSpent::Yes);
    try {
      signal.fire();
    } catch (const std::bad_alloc&) {
      // what comes after the waiter's resumption may fail here too
    }
  });
  firing.join();
  io.poll();
  EXPECT_TRUE(resumed);
}

TEST(AllocationFailure, TheMachineryReserveIsRefilledByAllocationsThatFindMemory) {
  ASSERT_TRUE(quillmar::fill_machinery_reserve());
  std::vector<void*> taken;
  while (void* block = quillmar::take_reserved_block(16, 200)) taken.push_back(block);
  EXPECT_GT(taken.size(), 100u);  // operations started while the C library has no memory
  EXPECT_EQ(quillmar::take_reserved_block(16, quillmar::kMaxReservedBlock + 1), nullptr);
  for (std::size_t i = 0; i < 4; ++i) std::free(quillmar::allocate_machinery_block(16, 64));
  void* refilled = quillmar::take_reserved_block(16, 200);
  EXPECT_NE(refilled, nullptr);
  std::free(refilled);
  for (void* block : taken) std::free(block);
  EXPECT_TRUE(quillmar::fill_machinery_reserve());
}

// An operation whose completion cannot be made (asio drops its handler as the failure unwinds, as
// when a resolver's results find no memory) fails its waiter instead of leaving it waiting.
TEST(AllocationFailure, AnOperationThatCannotMakeItsCompletionFailsItsWaiter) {
  asio::io_context io;
  quillmar::StartedOperation<std::error_code> operation;
  auto handler = std::make_unique<decltype(operation.handler())>(operation.handler());
  bool failed = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          co_await operation.wait();
        } catch (const std::bad_alloc&) {
          failed = true;
        }
      },
      asio::detached);
  io.poll();
  try {
    const auto completing = std::move(handler);
    throw std::bad_alloc();
  } catch (const std::bad_alloc&) {
  }
  io.poll();
  EXPECT_TRUE(failed);
}
