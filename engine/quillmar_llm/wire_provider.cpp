/*
 * Adapts the provider interface onto an owned WireClient. The blocking, async, plain and streaming
 * completions each forward to call or call_async with the matching stream flag, and
 * prepare_messages rewrites the history into the form the client's schema sends.
 */
#include "quillmar_llm/wire_provider.hpp"

#include "wire_client.hpp"

namespace quillmar::llm {

WireProvider::WireProvider(std::unique_ptr<WireClient> client) : client_(std::move(client)) {}

// Defaulted here, where WireClient's definition is included, so that the owning unique_ptr can
// destroy it.
WireProvider::~WireProvider() = default;

void WireProvider::prepare_messages(CompletionParams& params) const {
  params.messages = messages_as_sent(client_->schema(), params.messages);
}

ChatCompletion WireProvider::complete(const CompletionParams& params) { return client_->call(params, nullptr, false); }

asio::awaitable<ChatCompletion> WireProvider::complete_async(const CompletionParams& params) {
  co_return co_await client_->call_async(params, {}, false);
}

ChatCompletion WireProvider::complete_stream(const CompletionParams& params, const ChunkCallback& on_chunk) {
  return client_->call(params, &on_chunk, true);
}

asio::awaitable<ChatCompletion> WireProvider::complete_stream_async(const CompletionParams& params,
                                                                    ChunkCallback on_chunk) {
  co_return co_await client_->call_async(params, std::move(on_chunk), true);
}

}  // namespace quillmar::llm
