/*
 * Exposes graph::Send to Python as a target node name plus an input. The input is stored as JSON:
 * the constructor and the setter convert it with py_to_json, and the getter converts it back with
 * json_to_py on every read.
 */
#include "common.hpp"
#include "graph/values/graph_values.hpp"
#include "quillmar_core/graph/channel_write.hpp"

namespace quillmar::pybind {

using graph::Send;

void bind_send(py::module_& m) {
  py::class_<Send>(m, "Send",
                   "Dynamic fan-out request. Returning Sends from run(input) dispatches the target node N "
                   "times in parallel with distinct input dicts.")
      .def(py::init([](std::string target_node, py::object input) {
             auto send = std::make_unique<Send>();
             send->target_node = std::move(target_node);
             // When input is omitted, the empty dict default goes through the same py_to_json
             // conversion as any given input.
             send->input = py_to_json(input);
             return send;
           }),
           py::arg("target_node"), py::arg("input") = py::dict())
      .def_readwrite("target_node", &Send::target_node)
      .def_property(
          "input", [](const Send& s) { return json_to_py(s.input); },
          [](Send& s, py::object input) { s.input = py_to_json(input); });
}

}  // namespace quillmar::pybind
