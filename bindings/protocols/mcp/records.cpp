/*
 * Exposes the MCP engine's result records to Python as read-only classes. Plain string and flag
 * fields are read straight from the C++ record. Every JSON member goes through json_reader
 * instead, so each read builds a new Python object from the stored JSON, and editing that object
 * never changes the record. ListToolsPage hands out its tools as views tied to the page rather
 * than as copies.
 */
#include "common.hpp"
#include "protocols/mcp/mcp_bindings.hpp"
#include "quillmar_mcp/records.hpp"

namespace quillmar::pybind {
namespace {

using namespace quillmar::mcp;

// A read-only property that converts a JSON member afresh on every read.
template <typename Record>
auto json_reader(json Record::*member) {
  // The pointer-to-member is captured by value, so one template serves every record type; for
  // example, json_reader(&ToolDefinition::icons) yields a getter that converts tool.icons on each
  // call.
  return [member](const Record& record) { return json_to_py(record.*member); };
}

}  // namespace

void bind_mcp_records(py::module_& mcp) {
  py::class_<InitializeResult>(mcp, "InitializeResult")
      .def_readonly("protocol_version", &InitializeResult::protocol_version)
      .def_property_readonly("capabilities", json_reader(&InitializeResult::capabilities))
      .def_property_readonly("server_info", json_reader(&InitializeResult::server_info))
      .def_readonly("instructions", &InitializeResult::instructions)
      .def_property_readonly("raw", json_reader(&InitializeResult::raw));

  py::class_<ToolDefinition>(mcp, "ToolDefinition")
      .def_readonly("name", &ToolDefinition::name)
      .def_readonly("title", &ToolDefinition::title)
      .def_readonly("description", &ToolDefinition::description)
      .def_property_readonly("icons", json_reader(&ToolDefinition::icons))
      .def_property_readonly("input_schema", json_reader(&ToolDefinition::input_schema))
      .def_property_readonly("output_schema", json_reader(&ToolDefinition::output_schema))
      .def_property_readonly("annotations", json_reader(&ToolDefinition::annotations))
      .def_property_readonly("execution", json_reader(&ToolDefinition::execution))
      .def_property_readonly("meta", json_reader(&ToolDefinition::meta))
      .def_property_readonly("raw", json_reader(&ToolDefinition::raw));

  py::class_<ListToolsPage>(mcp, "ListToolsPage")
      .def_property_readonly("tools",
                             [](py::object self) {
                               // Views into the page's own list; each keeps the page alive.
                               auto& page = self.cast<ListToolsPage&>();
                               // A new Python list is built on each read of tools, so appending to
                               // or removing from it leaves page.tools unchanged.
                               py::list tools;
                               for (ToolDefinition& tool : page.tools) {
                                 // reference_internal with self as parent makes each entry point
                                 // at the ToolDefinition inside page.tools rather than a copy, so
                                 // its JSON properties convert from the page's own data.
                                 tools.append(py::cast(&tool, py::return_value_policy::reference_internal, self));
                               }
                               return tools;
                             })
      .def_readonly("next_cursor", &ListToolsPage::next_cursor)
      .def_property_readonly("meta", json_reader(&ListToolsPage::meta))
      .def_property_readonly("raw", json_reader(&ListToolsPage::raw));

  // is_error is copied on read, while content and structured_content are rebuilt from JSON on
  // every access; cache them in Python when reading them repeatedly.
  py::class_<CallToolResult>(mcp, "CallToolResult")
      .def_property_readonly("content", json_reader(&CallToolResult::content))
      .def_property_readonly("structured_content", json_reader(&CallToolResult::structured_content))
      .def_readonly("is_error", &CallToolResult::is_error)
      .def_property_readonly("meta", json_reader(&CallToolResult::meta))
      .def_property_readonly("raw", json_reader(&CallToolResult::raw));
}

}  // namespace quillmar::pybind
