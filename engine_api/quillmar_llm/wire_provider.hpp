#pragma once
// The common part of the providers that speak through a wire schema.
#include <memory>

#include "quillmar_core/provider.hpp"

namespace quillmar::llm {

class WireClient;

// Sends every completion, streamed or not, blocking or not, through one WireClient.
class WireProvider : public Provider {
 public:
  ~WireProvider() override;

  ChatCompletion complete(const CompletionParams& params) override;
  asio::awaitable<ChatCompletion> complete_async(const CompletionParams& params) override;
  ChatCompletion complete_stream(const CompletionParams& params, const ChunkCallback& on_chunk) override;
  asio::awaitable<ChatCompletion> complete_stream_async(const CompletionParams& params,
                                                        ChunkCallback on_chunk) override;
  void prepare_messages(CompletionParams& params) const override;

 protected:
  explicit WireProvider(std::unique_ptr<WireClient> client);
  const WireClient& client() const { return *client_; }

 private:
  std::unique_ptr<WireClient> client_;
};

}  // namespace quillmar::llm
