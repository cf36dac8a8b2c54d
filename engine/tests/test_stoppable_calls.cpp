// Blocking calls on a companion thread that the caller's stop abandons, and each owner's bound on them.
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
  std::atomic<int> started{0}, ended{0};

  std::function<void()> job() {
    return [this] {
      ++started;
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

// Restores the limit of abandoned calls when a test ends.
struct Limit {
  const std::size_t was = max_abandoned_calls();
  explicit Limit(std::size_t limit) { set_max_abandoned_calls(limit); }
  ~Limit() { set_max_abandoned_calls(was); }
};

// Whether a call of `owner` is refused with an error that says `text`.
bool refused_saying(const std::shared_ptr<PoolOwner>& owner, const std::string& text) {
  try {
    call_unless_stopped([] {}, within(milliseconds(60000), owner));
  } catch (const AbandonedCallsError& error) {
    if (std::string(error.what()).find(text) != std::string::npos) return true;
    ADD_FAILURE() << error.what();
  }
  return false;
}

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
  EXPECT_PRED2(refused_saying, a, "2 calls that stopped runs of owner scope 'tenant-a' walked away from are still "
                                 "running (2 in node 'n')");
  int ran = 0;  // another owner's calls are not refused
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

TEST(StoppableCalls, StopsFallingTogetherMayPassTheLimitThenOnlyThatOwnerIsRefused) {
  constexpr std::size_t kLimit = 3;
  constexpr int kThreads = 12;
  Limit limit(kLimit);
  Gate gate;
  auto owner = pool_owner_of_scope("together");
  auto token = std::make_shared<graph::CancelToken>();  // one stop for all
  std::atomic<int> abandoned{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      if (call_unless_stopped(gate.job(), CallStop{token, std::nullopt, StopSources::Any, owner}) ==
          StoppableCallEnd::Abandoned)
        ++abandoned;
    });
  while (gate.started < kThreads) std::this_thread::sleep_for(milliseconds(1));
  token->cancel();
  for (auto& thread : threads) thread.join();
  // Every call of a live run started: the stops walked away from them all.
  EXPECT_EQ(abandoned, kThreads);
  EXPECT_EQ(abandoned_calls_running(), static_cast<std::size_t>(kThreads));
  EXPECT_PRED2(refused_saying, owner, "12 calls that stopped runs of owner scope 'together' walked away");
  int ran = 0;
  EXPECT_EQ(call_unless_stopped([&] { ++ran; }, within(milliseconds(60000), pool_owner_of_scope("apart"))),
            StoppableCallEnd::Finished);
  EXPECT_EQ(ran, 1);
  gate.release(kThreads);
  EXPECT_EQ(call_unless_stopped([&] { ++ran; }, within(milliseconds(60000), owner)), StoppableCallEnd::Finished);
  EXPECT_EQ(ran, 2);
}

TEST(StoppableCalls, TheProcessBoundRefusesEveryOwnerOnceItsAbandonedCallsReachIt) {
  constexpr int kOwners = 16;
  constexpr std::size_t kEach = kMaxAbandonedCallsInProcess / kOwners;
  Limit limit(kEach);
  Gate gate;
  std::vector<std::thread> threads;
  for (int i = 0; i < kOwners; ++i)
    threads.emplace_back([&, i] {
      auto owner = pool_owner_of_scope("filling-" + std::to_string(i));
      for (std::size_t abandoned = 0; abandoned < kEach;)
        abandoned += call_unless_stopped(gate.job(), within(milliseconds(2), owner)) == StoppableCallEnd::Abandoned;
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(abandoned_calls_running(), kMaxAbandonedCallsInProcess);
  EXPECT_PRED2(refused_saying, pool_owner_of_scope("fresh"),
               "1024 calls that stopped runs walked away from are still running in the process (none of them of "
               "owner scope 'fresh')");
  gate.release(static_cast<int>(kMaxAbandonedCallsInProcess));
  int ran = 0;
  EXPECT_EQ(call_unless_stopped([&] { ++ran; }, within(milliseconds(60000), pool_owner_of_scope("fresh"))),
            StoppableCallEnd::Finished);
  EXPECT_EQ(ran, 1);
}

// Calls that all wait for one another: each returns once `count` of them are running at once.
struct AllAtOnce {
  explicit AllAtOnce(int count) : count(count) {}
  const int count;
  std::mutex mutex;
  std::condition_variable arrived;
  int in = 0;

  bool meet() {
    std::unique_lock lock(mutex);
    ++in;
    arrived.notify_all();
    return arrived.wait_for(lock, std::chrono::seconds(60), [this] { return in >= count; });
  }
};

TEST(StoppableCalls, CallsOfLiveRunsOfOneOwnerAllRunAtOnceWhateverTheLimit) {
  constexpr int kThreads = 256;
  Limit limit(1);
  auto owner = pool_owner_of_scope("many");
  auto token = std::make_shared<graph::CancelToken>();
  AllAtOnce meeting(kThreads);
  std::atomic<int> met{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      const CallStop stop = i % 2 ? within(milliseconds(120000), owner)
                                  : CallStop{token, std::nullopt, StopSources::Any, owner};
      EXPECT_EQ(call_unless_stopped([&] { met += meeting.meet(); }, stop), StoppableCallEnd::Finished);
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(met, kThreads);
  EXPECT_EQ(abandoned_calls_running(), 0u);
}

TEST(StoppableCalls, NestedCallsOfOneOwnerAllRunAtOnceWhateverTheLimit) {
  constexpr int kThreads = 32;
  constexpr int kDepth = 4;
  Limit limit(1);
  auto owner = pool_owner_of_scope("nested");
  AllAtOnce meeting(kThreads);
  std::atomic<int> innermost{0};
  std::function<void(int, const CallStop&)> nest = [&](int depth, const CallStop& stop) {
    if (depth == kDepth) {
      innermost += meeting.meet();
      return;
    }
    EXPECT_EQ(call_unless_stopped([&, depth] { nest(depth + 1, stop); }, stop), StoppableCallEnd::Finished);
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      nest(0, i % 2 ? within(milliseconds(120000), owner)
                    : CallStop{std::make_shared<graph::CancelToken>(), std::nullopt, StopSources::Any, owner});
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(innermost, kThreads);
}

TEST(StoppableCalls, TheHelperOfAThreadThatEndedServesTheNextThread) {
  std::thread::id first, second;
  std::thread([&] { call_unless_stopped([&] { first = std::this_thread::get_id(); }, within(milliseconds(60000))); })
      .join();
  std::thread([&] { call_unless_stopped([&] { second = std::this_thread::get_id(); }, within(milliseconds(60000))); })
      .join();
  EXPECT_EQ(first, second);
}
