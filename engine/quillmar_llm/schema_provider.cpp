/*
 * Builds a SchemaProvider on a WireClient whose schema is loaded from the configured path or
 * inline document. The client gets the config's base URL and auth header overrides, its WebSocket
 * choice and its WebSocket size limits. The provider's name is the one the client reports.
 */
#include "quillmar_llm/schema_provider.hpp"

#include "wire_client.hpp"

namespace quillmar::llm {
namespace {

std::unique_ptr<WireClient> schema_client(const SchemaProvider::Config& config) {
  WireSchema schema = load_wire_schema(config.schema_path, config.schema_document);
  WireSettings settings = common_wire_settings(config);
  settings.base_url = config.base_url_override;
  settings.auth_header = config.auth_header_override;
  // An empty prefix override falls back to the prefix the schema declares.
  settings.auth_prefix = config.auth_prefix_override.empty() ? schema.auth_prefix : config.auth_prefix_override;
  settings.use_websocket = config.use_websocket;
  settings.ws_max_handshake_bytes = config.ws_max_handshake_bytes;
  settings.ws_max_frame_payload_bytes = config.ws_max_frame_payload_bytes;
  settings.ws_max_message_payload_bytes = config.ws_max_message_payload_bytes;
  return std::make_unique<WireClient>(std::move(schema), std::move(settings));
}

}  // namespace

SchemaProvider::SchemaProvider(const Config& config) : WireProvider(schema_client(config)), config_(config) {}

std::unique_ptr<SchemaProvider> SchemaProvider::create(const Config& config) {
  return std::unique_ptr<SchemaProvider>(new SchemaProvider(config));
}

std::string SchemaProvider::get_name() { return client().name(); }

}  // namespace quillmar::llm
