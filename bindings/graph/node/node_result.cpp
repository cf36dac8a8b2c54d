#include "common.hpp"
#include "graph/live_list_types.hpp"
#include "graph/node/node_api.hpp"
#include "quillmar_core/graph/node_result.hpp"

namespace quillmar::pybind {

using graph::ChannelWrite;
using graph::Command;
using graph::NodeResult;
using graph::Send;

void bind_node_result(py::module_& m) {
  py::class_<NodeResult>(m, "NodeResult",
                         "Full node return shape: writes + optional Command (routing override) + optional Sends "
                         "(dynamic fan-out). Construct one explicitly when emitting Command/Send; for writes-only "
                         "nodes, just return a list of ChannelWrite from run(input).")
      .def(py::init([](std::vector<ChannelWrite> writes, py::object command, std::vector<Send> sends) {
             auto result = std::make_unique<NodeResult>();
             result->writes = std::move(writes);
             if (!command.is_none()) result->command = command.cast<Command>();
             result->sends = std::move(sends);
             return result;
           }),
           py::arg("writes") = std::vector<ChannelWrite>{}, py::arg("command") = py::none(),
           py::arg("sends") = std::vector<Send>{})
      .def_property(
          "writes", [](NodeResult& r) -> std::vector<ChannelWrite>& { return r.writes; },
          [](NodeResult& r, const std::vector<ChannelWrite>& writes) { r.writes = writes; },
          py::return_value_policy::reference_internal)
      .def_property(
          "command",
          [](const NodeResult& r) -> py::object {
            if (!r.command) return py::none();
            return py::cast(*r.command, py::return_value_policy::copy);
          },
          [](NodeResult& r, py::object command) {
            if (command.is_none()) {
              r.command.reset();
            } else {
              r.command = command.cast<Command>();
            }
          })
      .def_property(
          "sends", [](NodeResult& r) -> std::vector<Send>& { return r.sends; },
          [](NodeResult& r, const std::vector<Send>& sends) { r.sends = sends; },
          py::return_value_policy::reference_internal);
}

}  // namespace quillmar::pybind
