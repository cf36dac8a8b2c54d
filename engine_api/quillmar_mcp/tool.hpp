#pragma once
// A tool living on an MCP server, usable wherever the engine takes a Tool.
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "quillmar_core/contextual_tool.hpp"
#include "quillmar_core/tool.hpp"
#include "quillmar_mcp/records.hpp"

namespace quillmar::mcp {

class Session;

class MCPTool : public Tool, public ContextualAsyncTool {
 public:
  MCPTool(std::shared_ptr<Session> session, ToolDefinition definition);
  ~MCPTool() override;

  // Name, description and input schema (an empty object schema when the server gave none).
  ChatTool get_definition() override;
  // The rendered call result (render_call_tool_result); a tool-level error is returned as text.
  std::string execute(const json& args) override;
  std::string get_name() override;
  // Suspends the awaiting coroutine until the server answers; no thread waits meanwhile.
  asio::awaitable<std::string> execute_async(const json& args) override;
  // Inside a run: the call also ends when the run is cancelled or passes its deadline, whatever the
  // client's request_timeout. It is given up at once (the server is sent notifications/cancelled, a
  // late reply is dropped) and fails with the run's stop error.
  asio::awaitable<std::string> execute_async(const json& args, ToolExecutionContext context) override;

  // The server's session, and the server's URL or command line.
  const void* identity() override;
  std::string source() override;

  const ToolDefinition& get_mcp_definition() const { return definition_; }
  CallToolResult execute_result(const json& args);
  asio::awaitable<CallToolResult> execute_result_async(const json& args);

 private:
  std::shared_ptr<Session> session_;
  ToolDefinition definition_;
};

}  // namespace quillmar::mcp
