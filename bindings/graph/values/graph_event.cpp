/*
 * Binds GraphEvent, the record streamed by run_stream, with its nested Type enum. Type is set
 * through required, so None raises RuntimeError. data is read and written as JSON through the
 * graph_values helpers: each read builds a new Python object, and a failed conversion on write
 * leaves the old data in place.
 */
#include "common.hpp"
#include "graph/values/graph_values.hpp"
#include "quillmar_core/graph/graph_event.hpp"

namespace quillmar::pybind {

using graph::GraphEvent;

void bind_graph_event(py::module_& m) {
  py::class_<GraphEvent> cls(m, "GraphEvent",
                             "An event emitted during run_stream(). The `type` field selects interpretation of "
                             "`data`.");
  // A default-constructed event is allowed; type, node_name and data are all settable afterwards.
  cls.def(py::init<>())
      .def_property(
          "type", [](const GraphEvent& e) { return e.type; },
          [](GraphEvent& e, GraphEvent::Type* type) { e.type = required(type); })
      .def_readwrite("node_name", &GraphEvent::node_name)
      .def_property("data", &get_json_field_after_word_and_string<GraphEvent, &GraphEvent::data>,
                    &set_json_data_from_py<GraphEvent, &GraphEvent::data>);
  // The enum is attached to the class after the properties, so it appears as GraphEvent.Type.
  py::enum_<GraphEvent::Type>(cls, "Type")
      .value("NODE_START", GraphEvent::Type::NODE_START)
      .value("NODE_END", GraphEvent::Type::NODE_END)
      .value("LLM_TOKEN", GraphEvent::Type::LLM_TOKEN)
      .value("CHANNEL_WRITE", GraphEvent::Type::CHANNEL_WRITE)
      .value("INTERRUPT", GraphEvent::Type::INTERRUPT)
      .value("ERROR", GraphEvent::Type::ERROR);
}

}  // namespace quillmar::pybind
