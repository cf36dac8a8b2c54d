#pragma once
// A provider wrapper that retries a call refused with quillmar::RateLimitError.
#include <memory>
#include <string>

#include "quillmar_core/errors.hpp"
#include "quillmar_core/provider.hpp"

namespace quillmar::llm {

// Retries a call whose provider throws RateLimitError, up to max_retries times. Each sleep is the
// delay the upstream asked for (Retry-After), else default_wait_seconds, and never longer than
// max_wait_seconds. When max_total_wait_seconds is not 0 and the next sleep would take the slept
// total past it, the error is passed on instead. Sleeps end early, with graph::CancelledError,
// when the call's cancel token is cancelled. A streamed call is retried only while none of its
// chunks has been delivered.
class RateLimitedProvider : public Provider {
 public:
  struct Config {
    int max_retries = 3;
    int default_wait_seconds = 30;
    int max_wait_seconds = 120;
    int max_total_wait_seconds = 0;  // 0: no total cap
  };

  static std::unique_ptr<RateLimitedProvider> create(std::shared_ptr<Provider> provider, Config config);

  ChatCompletion complete(const CompletionParams& params) override;
  asio::awaitable<ChatCompletion> complete_async(const CompletionParams& params) override;
  ChatCompletion complete_stream(const CompletionParams& params, const ChunkCallback& on_chunk) override;
  asio::awaitable<ChatCompletion> complete_stream_async(const CompletionParams& params,
                                                        ChunkCallback on_chunk) override;
  // The wrapped provider's name.
  std::string get_name() override;
  // The wrapped provider's.
  void prepare_messages(CompletionParams& params) const override;

  const Config& config() const { return config_; }
  const std::shared_ptr<Provider>& provider() const { return provider_; }

 private:
  RateLimitedProvider(std::shared_ptr<Provider> provider, Config config);
  // The seconds to sleep before the next attempt, or -1 to give up; adds them to `slept`.
  int next_wait(const RateLimitError& error, int attempt, int& slept) const;

  std::shared_ptr<Provider> provider_;
  Config config_;
};

}  // namespace quillmar::llm
