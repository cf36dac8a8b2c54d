#include "quillmar_llm/schema_provider.hpp"

#include "wire_client.hpp"

namespace quillmar::llm {

SchemaProvider::SchemaProvider(const Config& config) : config_(config) {
  WireSchema schema = load_wire_schema(config.schema_path, config.schema_document);
  WireSettings settings;
  settings.base_url = config.base_url_override;
  settings.api_key = config.api_key;
  settings.auth_header = config.auth_header_override;
  settings.auth_prefix = config.auth_prefix_override.empty() ? schema.auth_prefix : config.auth_prefix_override;
  settings.default_model = config.default_model;
  settings.timeout_seconds = config.timeout_seconds;
  settings.provider_routing = config.provider_routing;
  settings.allow_insecure_loopback = config.allow_insecure_loopback;
  settings.max_line_bytes = config.max_stream_line_bytes;
  settings.max_response_bytes = config.max_stream_response_bytes;
  settings.use_websocket = config.use_websocket;
  settings.ws_max_handshake_bytes = config.ws_max_handshake_bytes;
  settings.ws_max_frame_payload_bytes = config.ws_max_frame_payload_bytes;
  settings.ws_max_message_payload_bytes = config.ws_max_message_payload_bytes;
  client_ = std::make_unique<WireClient>(std::move(schema), std::move(settings));
}

SchemaProvider::~SchemaProvider() = default;

std::unique_ptr<SchemaProvider> SchemaProvider::create(const Config& config) {
  return std::unique_ptr<SchemaProvider>(new SchemaProvider(config));
}

ChatCompletion SchemaProvider::complete(const CompletionParams& params) { return client_->call(params, nullptr, false); }

asio::awaitable<ChatCompletion> SchemaProvider::complete_async(const CompletionParams& params) {
  co_return co_await client_->call_async(params, {}, false);
}

ChatCompletion SchemaProvider::complete_stream(const CompletionParams& params, const ChunkCallback& on_chunk) {
  return client_->call(params, &on_chunk, true);
}

asio::awaitable<ChatCompletion> SchemaProvider::complete_stream_async(const CompletionParams& params,
                                                                      ChunkCallback on_chunk) {
  co_return co_await client_->call_async(params, std::move(on_chunk), true);
}

std::string SchemaProvider::get_name() { return client_->name(); }

}  // namespace quillmar::llm
