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

  void open_now() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    opened.notify_all();
  }

  // Opens the gate and waits (2 s at most) until `expected` jobs ended and no abandoned call runs.
  void release(int expected) {
    open_now();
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

// Makes a call of `owner` that its stop walks away from, trying again while the stop comes before the
// call starts (as it may on a loaded machine): whether it was abandoned at last.
bool left_behind(Gate& gate, const std::shared_ptr<PoolOwner>& owner) {
  for (int i = 0; i < 1000; ++i) {
    const StoppableCallEnd end = call_unless_stopped(gate.job(), within(milliseconds(20), owner));
    if (end == StoppableCallEnd::Abandoned) return true;
    if (end == StoppableCallEnd::Finished) return false;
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

// Calls made on threads of their own, whose ends are counted as they come.
struct Outcomes {
  std::atomic<int> abandoned{0}, finished{0};
  std::vector<std::thread> threads;

  void start(std::function<void()> job, CallStop stop) {
    threads.emplace_back([this, job = std::move(job), stop = std::move(stop)] {
      (call_unless_stopped(job, stop) == StoppableCallEnd::Abandoned ? abandoned : finished) += 1;
    });
  }
  int ended() const { return abandoned + finished; }
  // Waits until `count` have ended (a few seconds at most): whether they have.
  bool reach(int count) const {
    for (int i = 0; i < 5000 && ended() < count; ++i) std::this_thread::sleep_for(milliseconds(1));
    return ended() >= count;
  }
  ~Outcomes() {
    for (auto& thread : threads) thread.join();
  }
};

TEST(StoppableCalls, StopsFallingTogetherLeaveTheLimitBehindAndWaitForTheOtherCalls) {
  constexpr std::size_t kLimit = 3;
  constexpr int kThreads = 12;
  Limit limit(kLimit);
  Gate gate;
  auto owner = pool_owner_of_scope("together");
  auto token = std::make_shared<graph::CancelToken>();  // one stop for all
  {
    Outcomes outcomes;
    for (int i = 0; i < kThreads; ++i) outcomes.start(gate.job(), CallStop{token, std::nullopt, StopSources::Any, owner});
    while (gate.started < kThreads) std::this_thread::sleep_for(milliseconds(1));
    token->cancel();
    // Every call of a live run started; the stops walk away from as many as the owner may leave.
    EXPECT_TRUE(outcomes.reach(static_cast<int>(kLimit)));
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(outcomes.abandoned, static_cast<int>(kLimit));
    EXPECT_EQ(outcomes.finished, 0);  // the others' runs wait for their calls
    EXPECT_EQ(abandoned_calls_running(), kLimit);
    EXPECT_PRED2(refused_saying, owner, "3 calls that stopped runs of owner scope 'together' walked away");
    // Another owner's calls run, and its stops walk away.
    int ran = 0;
    auto apart = pool_owner_of_scope("apart");
    EXPECT_EQ(call_unless_stopped([&] { ++ran; }, within(milliseconds(60000), apart)), StoppableCallEnd::Finished);
    EXPECT_EQ(ran, 1);
    Gate other;
    EXPECT_TRUE(left_behind(other, apart));
    other.open_now();
    gate.release(kThreads);  // the waiting runs end with their calls, or walk away as the first ones end
    EXPECT_TRUE(outcomes.reach(kThreads));
    EXPECT_GE(outcomes.abandoned, static_cast<int>(kLimit));
  }
  int ran = 0;
  EXPECT_EQ(call_unless_stopped([&] { ++ran; }, within(milliseconds(60000), owner)), StoppableCallEnd::Finished);
  EXPECT_EQ(ran, 1);
}

TEST(StoppableCalls, AStopThatWaitsWalksAwayOnceTheOwnersAbandonedCallEnds) {
  Limit limit(1);
  Gate first, second;
  auto owner = pool_owner_of_scope("one-place");
  auto token = std::make_shared<graph::CancelToken>();
  Outcomes outcomes;
  outcomes.start(second.job(), CallStop{token, std::nullopt, StopSources::Any, owner});  // admitted with room
  while (second.started < 1) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_TRUE(left_behind(first, owner));
  token->cancel();
  std::this_thread::sleep_for(milliseconds(150));
  EXPECT_EQ(outcomes.ended(), 0);  // waiting: the owner has its one abandoned call
  first.open_now();
  EXPECT_TRUE(outcomes.reach(1));
  EXPECT_EQ(outcomes.abandoned, 1);  // walked away once it could, its call still running
  EXPECT_EQ(second.ended, 0);
  second.release(1);
}

TEST(StoppableCalls, TheProcessBackstopRefusesOnlyOwnersAboveTheirShare) {
  constexpr int kOwners = 16;
  constexpr std::size_t kEach = kMaxAbandonedCallsInProcess / kOwners;
  Limit limit(kEach + 8);  // the backstop binds, not the owners' own limit
  Gate gate;
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kOwners; ++i)
      threads.emplace_back([&, i] {
        auto owner = pool_owner_of_scope("filling-" + std::to_string(i));
        for (std::size_t abandoned = 0; abandoned < kEach;)
          abandoned += call_unless_stopped(gate.job(), within(milliseconds(2), owner)) == StoppableCallEnd::Abandoned;
      });
    for (auto& thread : threads) thread.join();
  }
  EXPECT_EQ(abandoned_calls_running(), kMaxAbandonedCallsInProcess);
  // An owner with none runs its calls, and walks away from them too.
  auto fresh = pool_owner_of_scope("fresh");
  int ran = 0;
  EXPECT_EQ(call_unless_stopped([&] { ++ran; }, within(milliseconds(60000), fresh)), StoppableCallEnd::Finished);
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(left_behind(gate, fresh));
  // 17 owners hold some now: each may keep 1024 / 17 = 60, and the fillers hold 64.
  EXPECT_PRED2(refused_saying, pool_owner_of_scope("filling-0"),
               "64 calls that stopped runs of owner scope 'filling-0' walked away from are still running (64 in a "
               "call), and the process has 1025 such calls of 17 owners: past 1024 an owner may keep 60 of them at "
               "most");
  EXPECT_EQ(call_unless_stopped([&] { ++ran; }, within(milliseconds(60000), fresh)), StoppableCallEnd::Finished);
  EXPECT_EQ(ran, 2);
  gate.release(static_cast<int>(kMaxAbandonedCallsInProcess) + 1);
  EXPECT_EQ(abandoned_calls_running(), 0u);
  EXPECT_EQ(call_unless_stopped([&] { ++ran; }, within(milliseconds(60000), pool_owner_of_scope("filling-0"))),
            StoppableCallEnd::Finished);
}

TEST(StoppableCalls, TheShareOfTheBackstopIsItsEvenPartAndNeverLessThanTheLeast) {
  EXPECT_EQ(owner_share(1024, 0), 1024u);
  EXPECT_EQ(owner_share(1024, 1), 1024u);
  EXPECT_EQ(owner_share(1024, 40), 25u);
  EXPECT_EQ(owner_share(1024, 1000), kLeastOwnerShare);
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
