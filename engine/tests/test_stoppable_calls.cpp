// Blocking calls on a companion thread that the caller's stop abandons, and each owner's places.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "quillmar_core/cancel_token.hpp"
#include "quillmar_core/offload.hpp"
#include "quillmar_core/pool_owner.hpp"

using namespace quillmar;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

CallStop within(milliseconds limit, std::shared_ptr<PoolOwner> owner = nullptr) {
  return CallStop{nullptr, Clock::now() + limit, StopSources::Any, std::move(owner)};
}

// Jobs that block until released, so that a test leaves no call running behind it.
struct Gate {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  std::atomic<int> ended{0};

  std::function<void()> job() {
    return [this] {
      std::unique_lock lock(mutex);
      opened.wait(lock, [this] { return open; });
      ++ended;
    };
  }

  void release(int expected) {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    opened.notify_all();
    for (int i = 0; i < 2000 && (ended < expected || abandoned_calls_running() > 0); ++i)
      std::this_thread::sleep_for(milliseconds(1));
  }
};

// Restores the limit of places when a test ends.
struct Limit {
  const std::size_t was = max_abandoned_calls();
  explicit Limit(std::size_t limit) { set_max_abandoned_calls(limit); }
  ~Limit() { set_max_abandoned_calls(was); }
};

}  // namespace

TEST(StoppableCalls, AFinishedCallGivesItsOutcome) {
  int ran = 0;
  EXPECT_EQ(call_unless_stopped([&] { ++ran; }, within(milliseconds(60000))), StoppableCallEnd::Finished);
  EXPECT_EQ(ran, 1);
  EXPECT_THROW(call_unless_stopped([] { throw std::runtime_error("broken"); }, within(milliseconds(60000))),
               std::runtime_error);
}

TEST(StoppableCalls, TheDeadlineAbandonsARunningCallAndTheNextCallStillRuns) {
  Gate gate;
  const auto started = Clock::now();
  EXPECT_EQ(call_unless_stopped(gate.job(), within(milliseconds(100))), StoppableCallEnd::Abandoned);
  EXPECT_LT(Clock::now() - started, milliseconds(400));
  EXPECT_EQ(gate.ended, 0);
  EXPECT_EQ(abandoned_calls_running(), 1u);
  int ran = 0;  // this thread's next call gets a companion of its own
  EXPECT_EQ(call_unless_stopped([&] { ++ran; }, within(milliseconds(60000))), StoppableCallEnd::Finished);
  EXPECT_EQ(ran, 1);
  gate.release(1);
  EXPECT_EQ(gate.ended, 1);
  EXPECT_EQ(abandoned_calls_running(), 0u);
}

TEST(StoppableCalls, ACallOfAStoppedRunNeverStarts) {
  auto token = std::make_shared<graph::CancelToken>();
  token->cancel();
  std::atomic<bool> ran{false};
  const StoppableCallEnd end = call_unless_stopped([&] { ran = true; }, CallStop{token});
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(end, StoppableCallEnd::NotStarted);
  EXPECT_FALSE(ran);
}

TEST(StoppableCalls, OneOwnersAbandonedCallsRefuseOnlyItsOwnCalls) {
  Limit limit(2);
  Gate gate;
  auto a = pool_owner_of_scope("tenant-a");
  auto b = pool_owner_of_scope("tenant-b");
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(call_unless_stopped(gate.job(), within(milliseconds(20), a), [] { return std::string("node 'n'"); }),
              StoppableCallEnd::Abandoned);
  try {
    call_unless_stopped([] {}, within(milliseconds(60000), a));
    ADD_FAILURE() << "a call of the full owner was made";
  } catch (const AbandonedCallsError& error) {
    EXPECT_NE(std::string(error.what()).find("2 calls that stopped runs of owner scope 'tenant-a' walked away from "
                                             "are still running (2 in node 'n')"),
              std::string::npos)
        << error.what();
  }
  int ran = 0;  // the other owner's places are its own
  EXPECT_EQ(call_unless_stopped([&] { ++ran; }, within(milliseconds(60000), b)), StoppableCallEnd::Finished);
  EXPECT_EQ(call_unless_stopped(gate.job(), within(milliseconds(20), b)), StoppableCallEnd::Abandoned);
  EXPECT_EQ(ran, 1);
  // A run that only Ctrl-C can stop is never refused: its call is made here.
  EXPECT_EQ(call_unless_stopped([&] { ++ran; }, CallStop{std::make_shared<graph::CancelToken>(), std::nullopt,
                                                         StopSources::SignalsOnly, a}),
            StoppableCallEnd::Finished);
  EXPECT_EQ(ran, 2);
  gate.release(3);
  EXPECT_EQ(call_unless_stopped([&] { ++ran; }, within(milliseconds(60000), a)), StoppableCallEnd::Finished);
}

TEST(StoppableCalls, StopsFallingTogetherNeverAbandonMoreThanTheOwnersPlaces) {
  constexpr std::size_t kPlaces = 3;
  constexpr int kThreads = 12;
  Limit limit(kPlaces);
  Gate gate;
  auto owner = pool_owner_of_scope("together");
  std::atomic<int> abandoned{0}, refused{0}, not_started{0};
  std::atomic<std::size_t> most{0};
  std::vector<std::thread> threads;
  const auto deadline = Clock::now() + milliseconds(150);  // one deadline for all
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      try {
        switch (call_unless_stopped(gate.job(), CallStop{nullptr, deadline, StopSources::Any, owner})) {
          case StoppableCallEnd::Abandoned: ++abandoned; break;
          case StoppableCallEnd::NotStarted: ++not_started; break;
          case StoppableCallEnd::Finished: break;
        }
      } catch (const AbandonedCallsError&) {
        ++refused;
      }
      std::size_t seen = abandoned_calls_running();
      for (std::size_t was = most; seen > was && !most.compare_exchange_weak(was, seen);) {
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(abandoned, static_cast<int>(kPlaces));
  EXPECT_EQ(abandoned + refused + not_started, kThreads);
  EXPECT_EQ(most.load(), kPlaces);
  gate.release(kPlaces);
}

TEST(StoppableCalls, ACallWaitsForAPlaceItsOwnersRunningCallGivesBack) {
  Limit limit(1);
  auto owner = pool_owner_of_scope("waiting");
  std::atomic<bool> first_started{false};
  std::thread first([&] {
    call_unless_stopped(
        [&] {
          first_started = true;
          std::this_thread::sleep_for(milliseconds(100));
        },
        within(milliseconds(60000), owner));
  });
  while (!first_started) std::this_thread::yield();
  int ran = 0;
  EXPECT_EQ(call_unless_stopped([&] { ++ran; }, within(milliseconds(60000), owner)), StoppableCallEnd::Finished);
  EXPECT_EQ(ran, 1);
  first.join();
}
