/*
 * Checks what the Provider base class supplies to subclasses that override only part of it.
 * complete falls back to complete_async, and a provider with neither throws runtime_error. The
 * default complete_stream works for a provider that overrides only complete, and hands that
 * completion's content to the callback as one chunk.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "quillmar_core/provider.hpp"

namespace {

using quillmar::ChatCompletion;
using quillmar::CompletionParams;

ChatCompletion answer(const std::string& content) {
  ChatCompletion completion;
  completion.message.content = content;
  return completion;
}

struct SyncOnly : quillmar::Provider {
  std::string content = "sync";
  ChatCompletion complete(const CompletionParams&) override { return answer(content); }
  std::string get_name() override { return "sync"; }
};

struct AsyncOnly : quillmar::Provider {
  asio::awaitable<ChatCompletion> complete_async(const CompletionParams&) override { co_return answer("async"); }
  std::string get_name() override { return "async"; }
};

// Overrides only get_name, so complete has nothing to fall back on.
struct Neither : quillmar::Provider {
  std::string get_name() override { return "neither"; }
};

TEST(ProviderDefaults, CompleteRunsCompleteAsync) {
  AsyncOnly provider;
  EXPECT_EQ(provider.complete(CompletionParams{}).message.content, "async");
}

TEST(ProviderDefaults, NeitherImplementedIsAnError) {
  Neither provider;
  EXPECT_THROW(provider.complete(CompletionParams{}), std::runtime_error);
}

TEST(ProviderDefaults, StreamDeliversTheWholeContentOnce) {
  SyncOnly provider;
  std::vector<std::string> chunks;
  auto completion = provider.complete_stream(CompletionParams{}, [&](const std::string& c) { chunks.push_back(c); });
  EXPECT_EQ(chunks, std::vector<std::string>{"sync"});
  EXPECT_EQ(completion.message.content, "sync");
  // Empty content produces no chunk at all, and a null callback is accepted.
  provider.content.clear();
  provider.complete_stream(CompletionParams{}, [&](const std::string& c) { chunks.push_back(c); });
  EXPECT_EQ(chunks.size(), 1u);
  EXPECT_EQ(provider.complete_stream(CompletionParams{}, nullptr).message.content, "");
}

}  // namespace
