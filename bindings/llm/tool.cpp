/*
 * Registers Tool as an opaque Python class held by shared_ptr, with no constructor or methods
 * bound, so Python code can pass engine-made tools around but cannot create one.
 */
#include "llm/llm.hpp"
#include "quillmar_core/tool.hpp"

namespace quillmar::pybind {

namespace {

constexpr const char* kToolDoc =
    "Abstract callable tool.\n"
    "\n"
    "Subclassing from Python is to arrive later through a pybind11 trampoline. Until then the class is "
    "opaque: only tools implemented on the engine side (for example ``quillmar::mcp::MCPTool``) can "
    "populate ``NodeContext.tools``.";

}  // namespace

void bind_tool(py::module_& m) { py::class_<Tool, std::shared_ptr<Tool>>(m, "Tool", kToolDoc); }

}  // namespace quillmar::pybind
