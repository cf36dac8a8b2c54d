/*
 * Tests a provider that streams chunks to the caller's callback from a worker thread and probes
 * that thread twice through the function given to its constructor. The worker calls the probe once
 * when it starts and once when it finishes. Each `worker_*_without_lock` flag holds the opposite
 * of what the probe answered at that point. A failure raised by the callback reaches the caller
 * only after the worker is joined.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quillmar_llm/callback_thread_provider.hpp"

namespace {

using quillmar::CompletionParams;
using quillmar::llm::CallbackThreadProvider;

TEST(CallbackThreadProvider, StreamsFromAnotherThreadAndReturnsTheFixedAnswer) {
  // The caller's id is kept so the test can show that the chunks arrive on a different thread.
  const auto caller = std::this_thread::get_id();
  std::vector<std::thread::id> probed;
  CallbackThreadProvider provider([&] {
    probed.push_back(std::this_thread::get_id());
    return false;
  });
  // No stream has run yet, so the start flag has not been set.
  EXPECT_FALSE(provider.worker_started_without_lock());
  std::vector<std::string> chunks;
  std::thread::id worker;
  auto completion = provider.complete_stream(CompletionParams{}, [&](const std::string& chunk) {
    chunks.push_back(chunk);
    worker = std::this_thread::get_id();
  });
  EXPECT_EQ(chunks, (std::vector<std::string>{"one", "-", "two"}));
  EXPECT_NE(worker, caller);
  // The probe ran exactly twice, both times on the thread that delivered the chunks.
  EXPECT_EQ(probed, (std::vector<std::thread::id>{worker, worker}));
  EXPECT_EQ(completion.message.role, "assistant");
  EXPECT_EQ(completion.message.content, "one-two");
  EXPECT_EQ(completion.stop_reason, "unknown");
  // The probe answered false both times, so both flags read true.
  EXPECT_TRUE(provider.worker_started_without_lock());
  EXPECT_TRUE(provider.worker_finished_without_lock());
  EXPECT_EQ(provider.get_name(), "callback-thread-test");
}

TEST(CallbackThreadProvider, RecordsWhatTheProbeSaw) {
  bool held = true;
  CallbackThreadProvider provider([&] { return held; });
  // The probe first answers true; the first chunk then clears `held`. The start flag is therefore
  // false and the finish flag true, which shows that the second probe runs after the chunks.
  provider.complete_stream(CompletionParams{}, [&](const std::string&) { held = false; });
  EXPECT_FALSE(provider.worker_started_without_lock());
  EXPECT_TRUE(provider.worker_finished_without_lock());
}

TEST(CallbackThreadProvider, CallbackFailuresAreRaisedAfterTheJoin) {
  CallbackThreadProvider provider([] { return false; });
  int calls = 0;
  EXPECT_THROW(provider.complete_stream(CompletionParams{},
                                        [&](const std::string&) {
                                          ++calls;
                                          throw std::logic_error("callback failed");
                                        }),
               std::logic_error);
  // Streaming stops at the first chunk whose callback throws, so the callback runs once, not three
  // times.
  EXPECT_EQ(calls, 1);
  // The worker still finished and ran its closing probe before the failure was raised.
  EXPECT_TRUE(provider.worker_finished_without_lock());
  // A null callback is refused outright with `invalid_argument`.
  EXPECT_THROW(provider.complete_stream(CompletionParams{}, nullptr), std::invalid_argument);
}

}  // namespace
