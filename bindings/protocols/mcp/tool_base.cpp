#include "common.hpp"
#include "protocols/mcp/mcp_bindings.hpp"
#include "quillmar_core/tool.hpp"

namespace quillmar::pybind {

void ensure_tool_base(py::module_& m) {
  // MCPTool derives from the chat-model subsystem's `Tool`; a build without that subsystem still
  // needs the base class registered.
  if (py::detail::get_type_info(typeid(quillmar::Tool)) != nullptr) return;
  py::class_<quillmar::Tool, std::shared_ptr<quillmar::Tool>>(m, "Tool", "Abstract callable tool.");
}

}  // namespace quillmar::pybind
