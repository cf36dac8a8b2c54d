#pragma once
// A provider for OpenAI-compatible chat-completions endpoints.
#include <cstdint>
#include <memory>
#include <string>

#include "quillmar_core/json.hpp"
#include "quillmar_llm/wire_provider.hpp"

namespace quillmar::llm {

// POST {base_url}/v1/chat/completions with a bearer key; JSON replies or server-sent events.
// HTTP 429 throws RateLimitError with the Retry-After delay (-1 when absent); other HTTP errors
// throw std::runtime_error with the status and the server's message. The key never appears in
// an error.
class OpenAIProvider : public WireProvider {
 public:
  struct Config {
    std::string api_key;
    std::string base_url = "https://api.openai.com";
    std::string default_model = "gpt-4o-mini";
    int timeout_seconds = 60;  // connect and read inactivity limit; <= 0: none
    json provider_routing;     // sent as the request's "provider" member when not null
    bool allow_insecure_loopback = false;
    std::uint64_t max_stream_line_bytes = 65536;
    std::uint64_t max_stream_response_bytes = 16777216;  // also the cap of a non-streamed body
  };

  // Throws std::invalid_argument for a malformed base URL or a key that cannot go in a header.
  static std::unique_ptr<OpenAIProvider> create(const Config& config);

  std::string get_name() override;  // "openai"

  const Config& config() const { return config_; }

 private:
  explicit OpenAIProvider(const Config& config);
  Config config_;
};

}  // namespace quillmar::llm
