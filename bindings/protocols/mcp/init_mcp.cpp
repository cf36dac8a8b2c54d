/*
 * Builds the mcp Python submodule and registers its classes in one fixed sequence: the error type,
 * client config, result records, tool, then the client.
 */
#include "protocols/mcp/mcp_bindings.hpp"
#include "protocols/submodule.hpp"

namespace quillmar::pybind {

void init_mcp(py::module_& m) {
  py::module_ mcp = make_protocol_submodule(
      m, "mcp",
      "MCP (Model Context Protocol) client \xE2\x80\x94 connect to a remote tool server, discover its catalogue, "
      "and hand the tools straight to a graph node.");
  bind_mcp_error(mcp);
  bind_mcp_client_config(mcp);
  bind_mcp_records(mcp);
  bind_mcp_tool(mcp);
  bind_mcp_client(mcp);
}

}  // namespace quillmar::pybind
