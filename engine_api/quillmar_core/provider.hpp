#pragma once
// The engine's language-model provider interface.
#include <functional>
#include <string>

#include <asio/awaitable.hpp>

#include "quillmar_core/chat.hpp"

namespace quillmar {

using ChunkCallback = std::function<void(const std::string&)>;

// complete and complete_async default to each other; a provider must override at least one of them
// (calling a provider that overrides neither raises std::runtime_error). complete_stream defaults to
// complete delivered as one chunk.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual ChatCompletion complete(const CompletionParams& params);
  virtual asio::awaitable<ChatCompletion> complete_async(const CompletionParams& params);
  virtual ChatCompletion complete_stream(const CompletionParams& params, const ChunkCallback& on_chunk);
  virtual asio::awaitable<ChatCompletion> complete_stream_async(const CompletionParams& params,
                                                                ChunkCallback on_chunk);
  // One entry point for callers that may or may not stream: streams when on_chunk is set.
  virtual asio::awaitable<ChatCompletion> invoke(const CompletionParams& params, ChunkCallback on_chunk);
  virtual std::string get_name() = 0;
  // Makes `params.messages` the messages this provider sends: a wire format that reshapes them (a
  // user message first, empty messages left out, call ids in the form it takes) does so here, so
  // that what observes a request sees it as sent. Preparing prepared messages changes nothing. The
  // default changes nothing.
  virtual void prepare_messages(CompletionParams& params) const;
};

// Drives `call` to its end on the calling thread, handing it `params` with their cancel token joined
// by the thread's wait watch (quillmar_core/wait_watch.hpp): the synchronous form of a call.
ChatCompletion complete_here(const CompletionParams& params,
                             const std::function<asio::awaitable<ChatCompletion>(const CompletionParams&)>& call);

}  // namespace quillmar
