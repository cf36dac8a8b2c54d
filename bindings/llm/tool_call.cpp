/*
 * Exposes ToolCall to Python as a mutable value class with read-write id, name and arguments
 * strings, which can be built empty or from keywords.
 */
#include "llm/llm.hpp"
#include "quillmar_core/chat.hpp"

namespace quillmar::pybind {

void bind_tool_call(py::module_& m) {
  py::class_<ToolCall>(m, "ToolCall", "A single tool invocation requested by the LLM.")
      .def(py::init<>())
      .def(py::init([](std::string id, std::string name, std::string arguments) {
             return ToolCall{std::move(id), std::move(name), std::move(arguments)};
           }),
           py::arg("id") = "", py::arg("name") = "", py::arg("arguments") = "")
      .def_readwrite("id", &ToolCall::id)
      .def_readwrite("name", &ToolCall::name)
      .def_readwrite("arguments", &ToolCall::arguments)
      .def("__repr__", [](const ToolCall& call) { return "<ToolCall id=" + call.id + " name=" + call.name + ">"; });
}

}  // namespace quillmar::pybind
