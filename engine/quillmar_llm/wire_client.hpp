#pragma once
// The HTTP (and WebSocket) side of the schema-driven providers: builds the request from a wire
// schema, sends it, maps HTTP errors, and assembles the completion from the reply or its stream.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "quillmar_core/chat.hpp"
#include "quillmar_core/json.hpp"
#include "quillmar_core/provider.hpp"
#include "quillmar_llm/http_client.hpp"
#include "wire_schema.hpp"

namespace quillmar::llm {

struct WireSettings {
  std::string base_url;
  std::string api_key;
  std::string auth_header;
  std::string auth_prefix;
  std::string default_model;
  int timeout_seconds = 60;
  json provider_routing;
  bool allow_insecure_loopback = false;
  std::uint64_t max_line_bytes = 65536;
  std::uint64_t max_response_bytes = 16777216;
  bool use_websocket = false;
  std::uint64_t ws_max_handshake_bytes = 65536;
  std::uint64_t ws_max_frame_payload_bytes = 16777216;
  std::uint64_t ws_max_message_payload_bytes = 16777216;
};

// The settings every provider configuration spells the same way.
template <class Config>
WireSettings common_wire_settings(const Config& config) {
  WireSettings settings;
  settings.api_key = config.api_key;
  settings.default_model = config.default_model;
  settings.timeout_seconds = config.timeout_seconds;
  settings.provider_routing = config.provider_routing;
  settings.allow_insecure_loopback = config.allow_insecure_loopback;
  settings.max_line_bytes = config.max_stream_line_bytes;
  settings.max_response_bytes = config.max_stream_response_bytes;
  return settings;
}

class WireClient {
 public:
  // Throws std::invalid_argument for a malformed base URL or a header that cannot be sent.
  WireClient(WireSchema schema, WireSettings settings);

  ChatCompletion call(const CompletionParams& params, const ChunkCallback* on_chunk, bool stream);
  asio::awaitable<ChatCompletion> call_async(const CompletionParams& params, ChunkCallback on_chunk, bool stream);
  const std::string& name() const { return schema_.name; }
  const WireSchema& schema() const { return schema_; }

 private:
  HttpRequest request_for(const CompletionParams& params, bool stream) const;
  HttpOptions options_for(const CompletionParams& params) const;
  ChatCompletion result(const HttpResponse& response, class StreamDecoder* decoder) const;
  [[noreturn]] void throw_http_error(const HttpResponse& response) const;
  std::string redact(const std::string& text) const;

  WireSchema schema_;
  WireSettings settings_;
};

// Sends the schema's WebSocket request and feeds every message to `on_message` until a done type.
// Returns the HTTP response when the server refused the upgrade.
asio::awaitable<std::optional<HttpResponse>> websocket_exchange(const HttpRequest& request, const HttpOptions& options,
                                         const WireSettings& settings, const json& websocket,
                                         std::function<void(const json&)> on_message);

}  // namespace quillmar::llm
