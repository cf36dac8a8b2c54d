/*
 * Gives a program an MCP server's tools through a shared Session, built over an HTTP transport for
 * a URL or a stdio transport for a command line, and labelled for error messages. Each tool
 * listing or call first ensures the session is initialized, then sends its JSON-RPC method through
 * the session. get_tool_definitions follows tools/list cursors page by page, within limits on
 * pages, bytes, memory and tool count. get_tools wraps each definition in an MCPTool that holds
 * the same session.
 */
#include "quillmar_mcp/client.hpp"

#include <set>
#include <utility>

#include "http_transport.hpp"
#include "quillmar_core/canonical.hpp"
#include "quillmar_core/errors.hpp"
#include "quillmar_core/json_memory.hpp"
#include "quillmar_core/redact.hpp"
#include "quillmar_mcp/tool.hpp"
#include "session.hpp"
#include "stdio_transport.hpp"

namespace quillmar::mcp {

namespace {

// Guards against a server whose cursors never end.
constexpr std::size_t kMaxToolPages = 10000;
// The whole catalogue, across its pages: compact JSON bytes of the pages, and tools.
constexpr std::size_t kMaxCatalogueBytes = 64u << 20;
// Counts tools across all pages, not per page.
constexpr std::size_t kMaxCatalogueTools = 100000;
// The memory the catalogue's definitions hold, each tool's members and its raw value, across pages.
constexpr std::size_t kMaxCatalogueMemory = 128u << 20;

// How messages name a server: its URL or command line, credentials masked, long ones cut.
std::string server_label(std::string_view kind, std::string_view where) {
  // outside_error_text masks credentials and cuts long text before quoting, so a URL's token never
  // reaches a message.
  return std::string(kind) + " " + quote_text(outside_error_text(where));
}

// Joins words with single spaces and no quoting, e.g. {"node", "srv.js"} gives "node srv.js". An
// empty argv gives "".
std::string command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& word : argv) line += (line.empty() ? "" : " ") + word;
  return line;
}

}  // namespace

MCPClient::MCPClient(std::string server_url) : MCPClient(std::move(server_url), MCPClientConfig{}) {}

MCPClient::MCPClient(std::string server_url, MCPClientConfig config)
    : session_(std::make_shared<Session>(std::make_unique<HttpTransport>(server_url, std::move(config)),
                                         server_label("MCP server", server_url))) {}

MCPClient::MCPClient(std::vector<std::string> argv) : MCPClient(std::move(argv), MCPClientConfig{}) {}

// Only request_timeout and max_message_bytes reach the stdio transport; the other config fields
// are not passed to it.
MCPClient::MCPClient(std::vector<std::string> argv, MCPClientConfig config)
    : session_(std::make_shared<Session>(
          std::make_unique<StdioTransport>(argv, config.request_timeout, config.max_message_bytes),
          server_label("MCP stdio server", command_line(argv)))) {}

MCPClient::~MCPClient() = default;

bool MCPClient::initialize(const std::string& client_name) { return session_->initialize(client_name); }

bool MCPClient::is_initialized() const { return session_->is_initialized(); }

InitializeResult MCPClient::get_initialize_result() const { return session_->initialize_result(); }

// Fetches one page, without the catalogue-wide limits that get_tool_definitions applies.
ListToolsPage MCPClient::list_tools(const std::optional<std::string>& cursor) {
  session_->ensure_initialized();
  json params = json::object();
  if (cursor) json_append_member(params, "cursor", *cursor);
  return parse_list_tools_page(session_->request("tools/list", std::move(params)));
}

std::vector<ToolDefinition> MCPClient::get_tool_definitions() {
  std::vector<ToolDefinition> definitions;
  std::set<std::string> seen_cursors;  // digests, so that long cursors are not kept
  std::size_t bytes = 0;
  std::size_t held = 0;
  std::optional<std::string> cursor;
  for (std::size_t pages = 0;; ++pages) {
    // Reached after 10000 pages have already been fetched.
    if (pages == kMaxToolPages) throw MCPError("tools/list: the server returned more than 10000 pages");
    session_->ensure_initialized();
    json params = json::object();
    if (cursor) json_append_member(params, "cursor", *cursor);
    json result = session_->request("tools/list", std::move(params));
    // Measures each page as compact JSON, with invalid UTF-8 replaced so that dump cannot throw.
    bytes += result.dump(-1, ' ', false, json::error_handler_t::replace).size();
    if (bytes > kMaxCatalogueBytes) {
      throw MCPError("tools/list: the server's catalogue exceeds " + std::to_string(kMaxCatalogueBytes) + " bytes");
    }
    // A definition holds its tool twice: read into members and as the raw value.
    held += 2 * json_memory_cost(json_member(result, "tools"));
    // Checked before the page is parsed into definitions, so an oversized page is refused before
    // its tools are copied.
    if (held > kMaxCatalogueMemory) {
      throw MCPError("tools/list: the server's catalogue would take more than " + std::to_string(kMaxCatalogueMemory) +
                     " bytes of memory to hold");
    }
    ListToolsPage page = take_list_tools_page(std::move(result));
    // Written as a subtraction so the sum cannot overflow; definitions.size() never exceeds the
    // limit here. With 99990 tools held, a page of 20 gives 20 > 10 and throws.
    if (page.tools.size() > kMaxCatalogueTools - definitions.size()) {
      throw MCPError("tools/list: the server's catalogue holds more than " + std::to_string(kMaxCatalogueTools) +
                     " tools");
    }
    for (ToolDefinition& definition : page.tools) definitions.push_back(std::move(definition));
    if (!page.next_cursor) break;
    // Each cursor is checked against all earlier ones, so a server that cycles through several
    // cursors is also caught.
    if (!seen_cursors.insert(sha256_digest(*page.next_cursor)).second) {
      throw MCPError("tools/list: the server repeated a cursor; the catalogue never ends");
    }
    cursor = std::move(page.next_cursor);
  }
  return definitions;
}

std::vector<std::unique_ptr<Tool>> MCPClient::get_tools() {
  std::vector<ToolDefinition> definitions = get_tool_definitions();
  std::vector<std::unique_ptr<Tool>> tools;
  tools.reserve(definitions.size());
  for (ToolDefinition& definition : definitions) {
    tools.push_back(std::make_unique<MCPTool>(session_, std::move(definition)));
  }
  return tools;
}

// Returns the raw result, but only after it parses as a call result; a malformed one throws
// instead.
json MCPClient::call_tool(const std::string& name, const json& arguments) {
  session_->ensure_initialized();
  json result = session_->request("tools/call", tool_call_params(name, arguments));
  parse_call_tool_result(result);  // refuses a result that is not a call result
  return result;
}

CallToolResult MCPClient::call_tool_result(const std::string& name, const json& arguments) {
  session_->ensure_initialized();
  return parse_call_tool_result(session_->request("tools/call", tool_call_params(name, arguments)));
}

}  // namespace quillmar::mcp
