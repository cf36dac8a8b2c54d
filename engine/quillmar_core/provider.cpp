/*
 * Provider's default complete and complete_async each fall back on the other, so a subclass that
 * overrides either one gets both. complete runs complete_async on a private one-thread io_context
 * through complete_here. complete_async calls complete while a thread-local marker names this
 * provider, which turns the endless mutual recursion into an error when neither is overridden. The
 * streaming defaults hand the whole content over as a single chunk.
 */
#include "quillmar_core/provider.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <optional>
#include <stdexcept>

#include "quillmar_core/linked_cancel_token.hpp"
#include "quillmar_core/wait_watch.hpp"

namespace quillmar {
namespace {

// The provider whose default complete_async is running on this thread: a default complete reached
// from it means neither operation is implemented.
thread_local const Provider* defaulting_async = nullptr;

// Restores the earlier marker on exit, so nested providers on one thread each see their own.
struct DefaultingScope {
  const Provider* previous;
  explicit DefaultingScope(const Provider* p) : previous(defaulting_async) { defaulting_async = p; }
  ~DefaultingScope() { defaulting_async = previous; }
};

}  // namespace

ChatCompletion Provider::complete(const CompletionParams& params) {
  // Reached from this provider's own default complete_async, so neither operation is overridden.
  if (defaulting_async == this) {
    throw std::runtime_error("Provider implements neither complete nor complete_async");
  }
  return complete_here(params, [this](const CompletionParams& watched) { return complete_async(watched); });
}

asio::awaitable<ChatCompletion> Provider::complete_async(const CompletionParams& params) {
  DefaultingScope scope(this);
  co_return complete(params);
}

void Provider::prepare_messages(CompletionParams&) const {}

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

ChatCompletion complete_here(const CompletionParams& params,
                             const std::function<asio::awaitable<ChatCompletion>(const CompletionParams&)>& call) {
  LinkedCancelToken stop = LinkedCancelToken::watched(params.cancel_token);
  std::optional<CompletionParams> joined;
  // The params are copied only when the watched token differs, so the coroutine receives the
  // linked token.
  if (stop.token() != params.cancel_token) {
    joined = params;
    joined->cancel_token = stop.token();
  }
  asio::io_context context(1);
  auto result = asio::co_spawn(context, call(joined ? *joined : params), asio::use_future);
  // get() then returns the completion or rethrows the exception thrown inside call.
  run_watched(context);
  return result.get();
}

}  // namespace quillmar
