/*
 * Binds ChatTool: a name, a description and a parameters schema that is stored as JSON.
 */
#include "llm/llm.hpp"
#include "quillmar_core/chat.hpp"

namespace quillmar::pybind {

void bind_chat_tool(py::module_& m) {
  py::class_<ChatTool>(m, "ChatTool", "Tool definition metadata sent to the LLM.")
      .def(py::init<>())
      .def(py::init([](std::string name, std::string description, const py::object& parameters) {
             // parameters goes through py_to_json here and in the setter, and json_to_py converts
             // it back on each read. Its default is an empty dict.
             return ChatTool{std::move(name), std::move(description), py_to_json(parameters)};
           }),
           py::arg("name") = "", py::arg("description") = "", py::arg("parameters") = py::dict())
      .def_readwrite("name", &ChatTool::name)
      .def_readwrite("description", &ChatTool::description)
      .def_property(
          "parameters", [](const ChatTool& tool) { return json_to_py(tool.parameters); },
          [](ChatTool& tool, const py::object& parameters) { tool.parameters = py_to_json(parameters); });
}

}  // namespace quillmar::pybind
