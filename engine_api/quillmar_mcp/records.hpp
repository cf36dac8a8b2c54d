#pragma once
// Client configuration and the records the MCP client returns.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillmar_core/json.hpp"

namespace quillmar::mcp {

struct MCPClientConfig {
  // Per-request limit; zero or negative waits without a limit.
  std::chrono::milliseconds request_timeout{30000};
  // Static HTTP headers sent with every request (bearer tokens). Never shown in errors.
  std::vector<std::pair<std::string, std::string>> headers;
  // Largest single message accepted from the server (one stdio line, one HTTP body or SSE event).
  std::size_t max_message_bytes = 16u << 20;
};

// The outcome of the handshake.
struct InitializeResult {
  std::string protocol_version;
  json capabilities = json::object();
  json server_info = json::object();
  std::string instructions;
  json raw = json::object();
};

// One tool of the server's catalogue; JSON members the server left out are null.
struct ToolDefinition {
  std::string name;
  std::string title;
  std::string description;
  json icons;
  json input_schema;
  json output_schema;
  json annotations;
  json execution;
  json meta;
  json raw = json::object();
};

struct ListToolsPage {
  std::vector<ToolDefinition> tools;
  std::optional<std::string> next_cursor;  // absent: no further page
  json meta = json::object();
  json raw = json::object();
};

// The full result of one tools/call; `is_error` is the tool's own failure flag, kept as data.
struct CallToolResult {
  json content = json::array();
  json structured_content;
  bool is_error = false;
  json meta = json::object();
  json raw = json::object();
};

// Readers of the protocol's result objects. Throw MCPError when a required member is missing or
// has the wrong type.
InitializeResult parse_initialize_result(const json& result);
ToolDefinition parse_tool_definition(const json& tool);
ListToolsPage parse_list_tools_page(const json& result);
// parse_list_tools_page without the page's raw copy: each tool's raw value is moved out of `result`.
ListToolsPage take_list_tools_page(json result);
CallToolResult parse_call_tool_result(const json& result);

// The text a model sees for a call result: text items as they are, other items as compact JSON,
// one per line; the structured content when there is no content at all.
std::string render_call_tool_result(const CallToolResult& result);

}  // namespace quillmar::mcp
