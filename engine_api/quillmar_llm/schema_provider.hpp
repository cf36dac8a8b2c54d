#pragma once
// A provider driven by a declarative wire schema (docs/providers.md).
#include <cstdint>
#include <memory>
#include <string>

#include "quillmar_core/json.hpp"
#include "quillmar_llm/wire_provider.hpp"

namespace quillmar::llm {

// Built-in schemas: "openai" (chat completions), "openai-responses", "claude", "gemini"; any
// other schema_path names a schema file. The schema says where the request goes, how the key is
// sent, how messages, system text, tools and sampling map into the body, and where text, tool
// calls, stop reason and usage are read in replies and stream events.
class SchemaProvider : public WireProvider {
 public:
  struct Config {
    std::string schema_path;
    std::string api_key;
    std::string default_model = "gpt-4o-mini";
    int timeout_seconds = 60;
    std::string base_url_override;     // replaces the schema's base URL when not empty
    std::string auth_header_override;  // replaces the schema's key header when not empty
    std::string auth_prefix_override;  // replaces the schema's key prefix when not empty
    bool use_websocket = false;        // only for schemas with a "websocket" section
    json provider_routing;             // placed where the schema says, when not null
    std::shared_ptr<const json> schema_document;  // a parsed schema used instead of schema_path
    bool prefer_libcurl = false;       // accepted; this build always uses its own client
    bool allow_insecure_loopback = false;
    std::uint64_t max_stream_line_bytes = 65536;
    std::uint64_t max_stream_response_bytes = 16777216;
    std::uint64_t ws_max_handshake_bytes = 65536;
    std::uint64_t ws_max_frame_payload_bytes = 16777216;
    std::uint64_t ws_max_message_payload_bytes = 16777216;
  };

  // Throws std::invalid_argument for an unknown schema, an unreadable or malformed schema file,
  // a malformed base URL, a header override with CR or LF, or a WebSocket request for a schema
  // without that transport.
  static std::unique_ptr<SchemaProvider> create(const Config& config);

  std::string get_name() override;  // the schema's name

  const Config& config() const { return config_; }

 private:
  explicit SchemaProvider(const Config& config);
  Config config_;
};

}  // namespace quillmar::llm
