// Linked cancel tokens (cancelled by their sources and, from the engine's timer thread, at their
// deadline) and the wait watch that blocking waits run.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "quillmar_core/async_signal.hpp"
#include "quillmar_core/errors.hpp"
#include "quillmar_core/linked_cancel_token.hpp"
#include "quillmar_core/wait_watch.hpp"

using namespace quillmar;
using namespace std::chrono_literals;
using graph::CancelToken;
using Clock = std::chrono::steady_clock;

TEST(LinkedCancelToken, SourcesAndTheDeadlineCancelIt) {
  auto source = std::make_shared<CancelToken>();
  {
    LinkedCancelToken alone({source, nullptr});
    EXPECT_EQ(alone.token(), source);  // nothing to join
  }
  {
    LinkedCancelToken linked({source, std::make_shared<CancelToken>()});
    EXPECT_FALSE(linked.token()->is_cancelled());
    source->cancel();
    EXPECT_TRUE(linked.token()->is_cancelled());
  }
  // The deadline fires while this thread waits for nothing but the token.
  const auto started = Clock::now();
  LinkedCancelToken timed({}, started + 200ms);
  std::mutex mutex;
  std::condition_variable woken;
  bool cancelled = false;
  timed.token()->on_cancel([&] {
    std::lock_guard lock(mutex);
    cancelled = true;
    woken.notify_all();
  });
  std::unique_lock lock(mutex);
  EXPECT_TRUE(woken.wait_for(lock, 10s, [&] { return cancelled; }));
  EXPECT_GE(Clock::now() - started, 200ms);
  EXPECT_LT(Clock::now() - started, 200ms + 500ms);
}

TEST(LinkedCancelToken, OnceGoneNothingCancelsIt) {
  auto source = std::make_shared<CancelToken>();
  std::shared_ptr<CancelToken> token;
  {
    LinkedCancelToken linked({source}, Clock::now() + 100ms);
    token = linked.token();
  }
  source->cancel();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(token->is_cancelled());
}

TEST(LinkedCancelToken, GoneAfterItsDeadlineItIsCancelled) {
  for (int round = 0; round < 50; ++round) {
    std::shared_ptr<CancelToken> token;
    {
      const auto deadline = Clock::now() + 1ms;
      LinkedCancelToken linked({std::make_shared<CancelToken>()}, deadline);
      token = linked.token();
      std::this_thread::sleep_until(deadline);
    }
    EXPECT_TRUE(token->is_cancelled());
  }
}

namespace {

// Cancels its stop token at its `stop_at`th check.
class CountingWatch : public WaitWatch {
 public:
  explicit CountingWatch(int stop_at) : stop_at_(stop_at) {}
  void check() override {
    if (++checks == stop_at_) stop_token()->cancel();
  }
  int checks = 0;

 private:
  int stop_at_;
};

}  // namespace

TEST(WaitWatch, BlockingWaitsRunItAndStopWhenItSays) {
  CountingWatch watch(3);
  WaitWatchScope scope(&watch);
  // Work that ends only when the token it watches, joined by the watch, is cancelled.
  LinkedCancelToken stop = LinkedCancelToken::watched(nullptr);
  EXPECT_EQ(stop.token(), watch.stop_token());
  asio::io_context io;
  AsyncSignal never;
  asio::co_spawn(io, await_signal_or_stop(never, stop.token(), std::nullopt), asio::detached);
  run_watched(io);
  EXPECT_EQ(watch.checks, 3);
  // A wait for work the waiter cannot stop is given up.
  EXPECT_THROW(wait_watched([](std::chrono::milliseconds slice) {
                 std::this_thread::sleep_for(slice);
                 return false;
               }),
               graph::CancelledError);
}

TEST(WaitWatch, AWatchMadeForARunStopsWithIt) {
  auto run_stop = std::make_shared<CancelToken>();
  {
    CountingWatch outside(0);
    EXPECT_EQ(current_run_stop_token(), nullptr);
    RunStopScope running(run_stop);
    EXPECT_EQ(current_run_stop_token(), run_stop);
    {
      RunStopScope unnamed(nullptr);  // code run for no run of its own keeps the enclosing run's stop
      EXPECT_EQ(current_run_stop_token(), run_stop);
    }
    CountingWatch inside(0);
    WaitWatchScope scope(&inside);
    LinkedCancelToken stop = LinkedCancelToken::watched(std::make_shared<CancelToken>());
    run_stop->cancel();
    EXPECT_TRUE(inside.stop_token()->is_cancelled());
    EXPECT_TRUE(stop.token()->is_cancelled());
    EXPECT_FALSE(outside.stop_token()->is_cancelled());
  }
  EXPECT_EQ(current_run_stop_token(), nullptr);
  // A watch made for a run that has already stopped starts stopped.
  RunStopScope running(run_stop);
  CountingWatch late(0);
  EXPECT_TRUE(late.stop_token()->is_cancelled());
  // Stopping the watch does not stop the run.
  auto other = std::make_shared<CancelToken>();
  RunStopScope again(other);
  CountingWatch watch(0);
  watch.stop_token()->cancel();
  EXPECT_FALSE(other->is_cancelled());
}
