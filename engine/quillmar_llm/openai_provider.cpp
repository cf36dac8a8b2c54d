#include "quillmar_llm/openai_provider.hpp"

#include "wire_client.hpp"

namespace quillmar::llm {

OpenAIProvider::OpenAIProvider(const Config& config) : config_(config) {
  WireSettings settings;
  settings.base_url = config.base_url;
  settings.api_key = config.api_key;
  settings.auth_header = "Authorization";
  settings.auth_prefix = "Bearer ";
  settings.default_model = config.default_model;
  settings.timeout_seconds = config.timeout_seconds;
  settings.provider_routing = config.provider_routing;
  settings.allow_insecure_loopback = config.allow_insecure_loopback;
  settings.max_line_bytes = config.max_stream_line_bytes;
  settings.max_response_bytes = config.max_stream_response_bytes;
  client_ = std::make_unique<WireClient>(load_wire_schema("openai", nullptr), std::move(settings));
}

OpenAIProvider::~OpenAIProvider() = default;

std::unique_ptr<OpenAIProvider> OpenAIProvider::create(const Config& config) {
  return std::unique_ptr<OpenAIProvider>(new OpenAIProvider(config));
}

ChatCompletion OpenAIProvider::complete(const CompletionParams& params) { return client_->call(params, nullptr, false); }

asio::awaitable<ChatCompletion> OpenAIProvider::complete_async(const CompletionParams& params) {
  co_return co_await client_->call_async(params, {}, false);
}

ChatCompletion OpenAIProvider::complete_stream(const CompletionParams& params, const ChunkCallback& on_chunk) {
  return client_->call(params, &on_chunk, true);
}

asio::awaitable<ChatCompletion> OpenAIProvider::complete_stream_async(const CompletionParams& params,
                                                                      ChunkCallback on_chunk) {
  co_return co_await client_->call_async(params, std::move(on_chunk), true);
}

std::string OpenAIProvider::get_name() { return "openai"; }

}  // namespace quillmar::llm
