/*
 * Exposes MCPTool to Python as a subclass of the shared Tool base, held by shared_ptr. It offers
 * accessors for the model-facing ChatTool definition and the full MCP definition, plus a direct
 * execute_result call that converts Python arguments to JSON and waits on the engine.
 */
#include "common.hpp"
#include "module/signal_watch.hpp"
#include "protocols/mcp/mcp_bindings.hpp"
#include "quillmar_core/tool.hpp"
#include "quillmar_mcp/tool.hpp"

namespace quillmar::pybind {

void bind_mcp_tool(py::module_& mcp) {
  using quillmar::mcp::MCPTool;
  // The shared_ptr holder matches the holder Tool is registered with in ensure_tool_base, which
  // pybind11 requires for a derived class.
  py::class_<MCPTool, quillmar::Tool, std::shared_ptr<MCPTool>>(
      mcp, "MCPTool",
      "A tool living on an MCP server. Produced by MCPClient.get_tools(); you do not construct these yourself.\n"
      "\n"
      "It is an asynchronous tool that genuinely suspends. "
      "Graph dispatch keeps repeated calls to one tool name conservative by default; after the host marks a "
      "server-safe tool Reentrant through ToolExecutionPolicyRegistry, HTTP requests and stdio JSON-RPC IDs can "
      "overlap when the server supports concurrency.")
      .def("get_name", [](MCPTool& tool) { return tool.get_name(); })
      .def(
          "get_definition", [](MCPTool& tool) { return tool.get_definition(); },
          "The ChatTool the model sees: name, description, parameter schema.")
      .def("get_mcp_definition", &MCPTool::get_mcp_definition, py::return_value_policy::reference_internal,
           "The complete MCP tool definition, including output schema and metadata.")
      .def(
          "execute_result",
          [](MCPTool& tool, py::object arguments) {
            // Passing None, or omitting the argument, sends an empty JSON object; any other value
            // is converted by py_to_json.
            json args = arguments.is_none() ? json::object() : py_to_json(arguments);
            return wait_for_engine([&] { return tool.execute_result(args); });
          },
          py::arg("arguments") = py::none(),
          "Execute directly and preserve structured, non-text, error, and metadata fields.");
}

}  // namespace quillmar::pybind
