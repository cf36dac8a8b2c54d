/*
 * Wraps one tool definition from an MCP server as a chat tool backed by a shared session. Each
 * call first makes sure the session is initialized, then sends "tools/call" with the tool's name
 * and arguments. It parses and renders the reply, redacting results the server marked as errors
 * against the session's secrets. The asynchronous form that takes an execution context passes its
 * cancel token and deadline down, and turns a cancellation into an error naming the tool.
 */
#include "quillmar_mcp/tool.hpp"

#include <utility>

#include "quillmar_core/errors.hpp"
#include "quillmar_core/redact.hpp"
#include "session.hpp"

namespace quillmar::mcp {
namespace {

// What the model is told: the rendered result; a result the server marked as an error is an error
// text from outside, redacted and cut like every other.
std::string tool_answer(const CallToolResult& result, const Session& session) {
  std::string text = render_call_tool_result(result);
  return result.is_error ? redact_error_text(text, session.secrets()) : text;
}

}  // namespace

MCPTool::MCPTool(std::shared_ptr<Session> session, ToolDefinition definition)
    : session_(std::move(session)), definition_(std::move(definition)) {}

MCPTool::~MCPTool() = default;

ChatTool MCPTool::get_definition() {
  ChatTool tool;
  tool.name = definition_.name;
  tool.description = definition_.description;
  // A server schema that is not a JSON object is replaced by an object schema with no properties,
  // so the model always gets an object-typed parameter list.
  if (definition_.input_schema.is_object()) {
    tool.parameters = definition_.input_schema;
  } else {
    tool.parameters = json::object();
    json_append_member(tool.parameters, "type", "object");
    json_append_member(tool.parameters, "properties", json::object());
  }
  return tool;
}

std::string MCPTool::get_name() { return definition_.name; }

// The identity is the session pointer, so all tools sharing one session report the same identity.
const void* MCPTool::identity() { return session_.get(); }

std::string MCPTool::source() { return session_->label(); }

CallToolResult MCPTool::execute_result(const json& args) {
  session_->ensure_initialized();
  return parse_call_tool_result(session_->request("tools/call", tool_call_params(definition_.name, args)));
}

std::string MCPTool::execute(const json& args) { return tool_answer(execute_result(args), *session_); }

asio::awaitable<CallToolResult> MCPTool::execute_result_async(const json& args) {
  session_->ensure_initialized();
  json result = co_await session_->request_async("tools/call", tool_call_params(definition_.name, args));
  co_return parse_call_tool_result(result);
}

asio::awaitable<std::string> MCPTool::execute_async(const json& args) {
  CallToolResult result = co_await execute_result_async(args);
  co_return tool_answer(result, *session_);
}

asio::awaitable<std::string> MCPTool::execute_async(const json& args, ToolExecutionContext context) {
  session_->ensure_initialized();
  json result;
  bool stopped = false;
  try {
    result = co_await session_->request_async("tools/call", tool_call_params(definition_.name, args),
                                              context.cancel_token, context.deadline);
  } catch (const graph::CancelledError&) {
    // Only a cancellation is caught here; any other failure from the request propagates unchanged.
    stopped = true;
  }
  if (stopped) throw stopped_while(context, "MCP tool " + quote_text(definition_.name));
  co_return tool_answer(parse_call_tool_result(result), *session_);
}

}  // namespace quillmar::mcp
