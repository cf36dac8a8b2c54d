#pragma once
// What a controlled model turn asks of its provider: the parameters, and whether the answer is
// streamed (with the callback its chunks go to) or collected whole.
#include <utility>

#include "quillmar_core/chat.hpp"
#include "quillmar_core/provider.hpp"

namespace quillmar {

class CompletionRequest {
 public:
  // A streamed request. An empty callback still asks the provider to stream; its chunks are dropped.
  static CompletionRequest stream(CompletionParams params, ChunkCallback on_chunk) {
    return CompletionRequest(std::move(params), true, std::move(on_chunk));
  }
  static CompletionRequest collect(CompletionParams params) { return CompletionRequest(std::move(params), false, {}); }

  const CompletionParams& params() const noexcept { return params_; }
  CompletionParams& params() noexcept { return params_; }
  bool streaming() const noexcept { return streaming_; }
  const ChunkCallback& on_chunk() const noexcept { return on_chunk_; }

  // The same kind of request (and the same callback) over other parameters.
  CompletionRequest with_params(CompletionParams params) const {
    return CompletionRequest(std::move(params), streaming_, on_chunk_);
  }

 private:
  CompletionRequest(CompletionParams params, bool streaming, ChunkCallback on_chunk)
      : params_(std::move(params)), streaming_(streaming), on_chunk_(std::move(on_chunk)) {}

  CompletionParams params_;
  bool streaming_;
  ChunkCallback on_chunk_;
};

}  // namespace quillmar
