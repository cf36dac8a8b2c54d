// Blocking calls on a companion thread that the caller's stop abandons.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "quillmar_core/cancel_token.hpp"
#include "quillmar_core/offload.hpp"

using namespace quillmar;
using Clock = std::chrono::steady_clock;

TEST(StoppableCalls, AFinishedCallGivesItsOutcome) {
  int ran = 0;
  EXPECT_EQ(call_unless_stopped([&] { ++ran; }, nullptr, std::nullopt), StoppableCallEnd::Finished);
  EXPECT_EQ(ran, 1);
  EXPECT_THROW(call_unless_stopped([] { throw std::runtime_error("broken"); }, nullptr, std::nullopt),
               std::runtime_error);
}

TEST(StoppableCalls, TheDeadlineAbandonsARunningCallAndTheNextCallStillRuns) {
  std::atomic<bool> release{false}, ended{false};
  const auto started = Clock::now();
  const StoppableCallEnd end = call_unless_stopped(
      [&] {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ended = true;
      },
      nullptr, Clock::now() + std::chrono::milliseconds(100));
  EXPECT_EQ(end, StoppableCallEnd::Abandoned);
  EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(400));
  EXPECT_FALSE(ended);
  int ran = 0;  // this thread's next call gets a companion of its own
  EXPECT_EQ(call_unless_stopped([&] { ++ran; }, nullptr, std::nullopt), StoppableCallEnd::Finished);
  EXPECT_EQ(ran, 1);
  release = true;
  for (int i = 0; i < 1000 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(ended);
}

TEST(StoppableCalls, ACallOfAStoppedRunNeverStarts) {
  auto token = std::make_shared<graph::CancelToken>();
  token->cancel();
  std::atomic<bool> ran{false};
  const StoppableCallEnd end = call_unless_stopped([&] { ran = true; }, token, std::nullopt);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(end, StoppableCallEnd::NotStarted);
  EXPECT_FALSE(ran);
}
