#pragma once
// The binding functions of the mcp submodule, called by init_mcp in this order.
#include "common.hpp"

namespace quillmar::pybind {

void bind_mcp_error(py::module_& mcp);
void bind_mcp_client_config(py::module_& mcp);
void bind_mcp_records(py::module_& mcp);
void bind_mcp_tool(py::module_& mcp);
void bind_mcp_client(py::module_& mcp);

}  // namespace quillmar::pybind
