#include "common.hpp"
#include "protocols/mcp/mcp_bindings.hpp"
#include "quillmar_mcp/errors.hpp"

namespace quillmar::pybind {

void bind_mcp_error(py::module_& mcp) {
  // Created once per process; the translator raises it with the engine's message unchanged.
  py::register_exception<quillmar::mcp::MCPError>(mcp, "MCPError", PyExc_RuntimeError);
}

}  // namespace quillmar::pybind
