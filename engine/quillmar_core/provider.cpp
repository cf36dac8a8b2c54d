#include "quillmar_core/provider.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <stdexcept>

namespace quillmar {
namespace {

// The provider whose default complete_async is running on this thread: a default complete reached
// from it means neither operation is implemented.
thread_local const Provider* defaulting_async = nullptr;

struct DefaultingScope {
  const Provider* previous;
  explicit DefaultingScope(const Provider* p) : previous(defaulting_async) { defaulting_async = p; }
  ~DefaultingScope() { defaulting_async = previous; }
};

}  // namespace

ChatCompletion Provider::complete(const CompletionParams& params) {
  if (defaulting_async == this) {
    throw std::runtime_error("Provider implements neither complete nor complete_async");
  }
  asio::io_context context;
  auto result = asio::co_spawn(context, complete_async(params), asio::use_future);
  context.run();
  return result.get();
}

asio::awaitable<ChatCompletion> Provider::complete_async(const CompletionParams& params) {
  DefaultingScope scope(this);
  co_return complete(params);
}

ChatCompletion Provider::complete_stream(const CompletionParams& params, const ChunkCallback& on_chunk) {
  ChatCompletion completion = complete(params);
  if (on_chunk && !completion.message.content.empty()) on_chunk(completion.message.content);
  return completion;
}

asio::awaitable<ChatCompletion> Provider::complete_stream_async(const CompletionParams& params,
                                                                ChunkCallback on_chunk) {
  co_return complete_stream(params, on_chunk);
}

asio::awaitable<ChatCompletion> Provider::invoke(const CompletionParams& params, ChunkCallback on_chunk) {
  if (on_chunk) co_return co_await complete_stream_async(params, std::move(on_chunk));
  co_return co_await complete_async(params);
}

}  // namespace quillmar
