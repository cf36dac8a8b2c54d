/*
 * Exposes the MCP client to Python over HTTP or a spawned stdio subprocess. Each method that talks
 * to the server runs its client call through wait_for_engine; Python values are converted to JSON
 * before that call and results back to Python after it, so the wrapped lambdas touch only C++
 * data. get_tools turns discovered tools into shared Python objects, keeping only MCP tools, and
 * the constructors are listed for hide_argument_values.
 */
#include "argument_errors.hpp"
#include "common.hpp"
#include "module/signal_watch.hpp"
#include "protocols/mcp/mcp_bindings.hpp"
#include "quillmar_mcp/client.hpp"
#include "quillmar_mcp/tool.hpp"

namespace quillmar::pybind {
namespace {

using quillmar::mcp::MCPClient;
using quillmar::mcp::MCPClientConfig;
using quillmar::mcp::MCPTool;

constexpr const char* kClientDoc =
    "Client for an MCP server.\n"
    "\n"
    "Two transports:\n"
    "\n"
    "  MCPClient(\"http://127.0.0.1:8000/mcp\")    # HTTP\n"
    "  MCPClient([\"python\", \"server.py\"])        # stdio, spawns a subprocess\n"
    "\n"
    "The subprocess is terminated when the last reference to the session is dropped \xE2\x80\x94 which is the "
    "client, or any tool it produced \xE2\x80\x94 or at the interpreter's exit, whatever request is in flight.";

// A missing or None arguments value becomes an empty JSON object, so a tool called without
// arguments still receives {}; anything else goes through py_to_json.
json arguments_to_json(const py::object& arguments) {
  return arguments.is_none() ? json::object() : py_to_json(arguments);
}

py::list tools_to_python(MCPClient& client) {
  std::vector<std::unique_ptr<quillmar::Tool>> tools = wait_for_engine([&] { return client.get_tools(); });
  py::list result;
  for (std::unique_ptr<quillmar::Tool>& tool : tools) {
    if (dynamic_cast<MCPTool*>(tool.get()) == nullptr) continue;  // only MCP tools are handed out
    // Ownership moves from the unique_ptr to a shared_ptr before casting, so the Python object
    // keeps the tool alive; tools that failed the check stay in the vector and are destroyed when
    // it goes out of scope.
    std::shared_ptr<MCPTool> shared(static_cast<MCPTool*>(tool.release()));
    result.append(py::cast(shared));
  }
  return result;
}

}  // namespace

void bind_mcp_client(py::module_& mcp) {
  // pybind11 tries the constructors in order: a single string selects HTTP, a string plus config
  // selects HTTP with settings, and a list of strings selects stdio.
  auto client = py::class_<MCPClient>(mcp, "MCPClient", kClientDoc)
      .def(py::init<std::string>(), py::arg("server_url"), "HTTP transport. Tool calls made through this server overlap.")
      .def(py::init<std::string, MCPClientConfig>(), py::arg("server_url"), py::arg("config"))
      .def(py::init<std::vector<std::string>>(), py::arg("argv"),
           "stdio transport: spawn a subprocess and speak JSON-RPC over its pipes. argv[0] is resolved via PATH.\n"
           "\n"
           "Requests are correlated by JSON-RPC id, so calls overlap when the subprocess handles requests "
           "concurrently.")
      .def(
          "initialize",
          [](MCPClient& client, const std::string& name) { return wait_for_engine([&] { return client.initialize(name); }); },
          py::arg("client_name") = "quillmar",
          "Perform the MCP handshake once. Repeated calls are idempotent; protocol and transport failures raise.")
      .def("is_initialized", &MCPClient::is_initialized)
      .def("get_initialize_result", &MCPClient::get_initialize_result,
           "Return negotiated protocol, capabilities, server info, and instructions.")
      .def(
          "list_tools",
          [](MCPClient& client, const std::optional<std::string>& cursor) {
            // cursor defaults to None, which reaches list_tools as an empty optional.
            return wait_for_engine([&] { return client.list_tools(cursor); });
          },
          py::arg("cursor") = py::none(), "Fetch one tools/list page using an opaque cursor.")
      .def(
          "get_tool_definitions",
          [](MCPClient& client) { return wait_for_engine([&] { return client.get_tool_definitions(); }); },
          "Fetch every tools/list page and preserve complete MCP metadata.")
      .def("get_tools", &tools_to_python,
           "Discover the server's tools. Pass the result straight to NodeContext(tools=[...]) \xE2\x80\x94 mixing them "
           "with your own Python tools is fine. Graph dispatch serializes one named tool by default; use "
           "ToolExecutionPolicyRegistry only when the server supports concurrent calls.")
      .def(
          "call_tool",
          [](MCPClient& client, const std::string& name, py::object arguments) {
            // call_tool converts the response with json_to_py so Python gets plain dicts and
            // lists, while call_tool_result below returns the C++ result type for pybind11 to
            // convert.
            json args = arguments_to_json(arguments);
            json result = wait_for_engine([&] { return client.call_tool(name, args); });
            return json_to_py(result);
          },
          py::arg("name"), py::arg("arguments") = py::none(),
          "Call a tool by name, outside any graph. Returns the server's raw response \xE2\x80\x94 the MCP content "
          "envelope, {\"content\": [{\"type\": \"text\", \"text\": ...}]}.")
      .def(
          "call_tool_result",
          [](MCPClient& client, const std::string& name, py::object arguments) {
            json args = arguments_to_json(arguments);
            return wait_for_engine([&] { return client.call_tool_result(name, args); });
          },
          py::arg("name"), py::arg("arguments") = py::none(),
          "Call a tool and preserve all MCP result fields. Tool-level isError remains data; JSON-RPC failures raise "
          "MCPError.");
  // Server URLs and command lines may carry credentials.
  hide_argument_values(client, {"__init__"});
}

}  // namespace quillmar::pybind
