#pragma once
// Client for one MCP server over streamable HTTP or a subprocess's standard streams.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillmar_core/json.hpp"
#include "quillmar_core/tool.hpp"
#include "quillmar_mcp/errors.hpp"
#include "quillmar_mcp/records.hpp"

namespace quillmar::mcp {

class Session;

// All operations may be called from several threads at once. The session (and the subprocess of
// the stdio transport) lives until the client and every tool it produced are gone. Operations other
// than initialize perform the handshake first when it has not been done yet.
class MCPClient {
 public:
  // Streamable HTTP transport. Plain http:// is accepted for loopback hosts only.
  explicit MCPClient(std::string server_url);
  MCPClient(std::string server_url, MCPClientConfig config);
  // stdio transport: spawns argv (argv[0] resolved through PATH, no shell).
  explicit MCPClient(std::vector<std::string> argv);
  MCPClient(std::vector<std::string> argv, MCPClientConfig config);
  ~MCPClient();

  MCPClient(const MCPClient&) = delete;
  MCPClient& operator=(const MCPClient&) = delete;

  // Performs the handshake once; true once the client is initialized. Failures throw MCPError.
  bool initialize(const std::string& client_name = "quillmar");
  bool is_initialized() const;
  // The negotiated result; empty before the handshake.
  InitializeResult get_initialize_result() const;

  ListToolsPage list_tools(const std::optional<std::string>& cursor = std::nullopt);
  // Every page of the catalogue, in order.
  std::vector<ToolDefinition> get_tool_definitions();
  // One MCPTool per definition, each sharing this client's session.
  std::vector<std::unique_ptr<Tool>> get_tools();

  // The server's result object unchanged.
  json call_tool(const std::string& name, const json& arguments);
  CallToolResult call_tool_result(const std::string& name, const json& arguments);

 private:
  std::shared_ptr<Session> session_;
};

}  // namespace quillmar::mcp
