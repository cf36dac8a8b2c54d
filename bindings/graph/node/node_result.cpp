/*
 * Binds NodeResult so that Python nodes can return a routing Command and Sends alongside their
 * writes. The constructor and the command property both treat None as "no Command", while writes
 * and sends are exposed through def_live_property over the result's own vectors.
 */
#include "common.hpp"
#include "graph/node/node_api.hpp"
#include "quillmar_core/graph/node_result.hpp"

namespace quillmar::pybind {

using graph::ChannelWrite;
using graph::Command;
using graph::NodeResult;
using graph::Send;

void bind_node_result(py::module_& m) {
  py::class_<NodeResult> cls(m, "NodeResult",
                         "Full node return shape: writes + optional Command (routing override) + optional Sends "
                         "(dynamic fan-out). Construct one explicitly when emitting Command/Send; for writes-only "
                         "nodes, just return a list of ChannelWrite from run(input).");
  // Writes and sends default to empty lists. A command of None leaves the optional empty; any
  // other value is cast to Command.
  cls.def(py::init([](std::vector<ChannelWrite> writes, py::object command, std::vector<Send> sends) {
             auto result = std::make_unique<NodeResult>();
             result->writes = std::move(writes);
             if (!command.is_none()) result->command = command.cast<Command>();
             result->sends = std::move(sends);
             return result;
           }),
           py::arg_v("writes", std::vector<ChannelWrite>{}, "ChannelWriteList()"), py::arg("command") = py::none(),
           py::arg_v("sends", std::vector<Send>{}, "SendList()"));
  def_live_property(cls, "writes", &NodeResult::writes);
  cls.def_property(
          "command",
          [](const NodeResult& r) -> py::object {
            if (!r.command) return py::none();
            // The getter returns a copy, so changing the returned Command in Python does not
            // change the stored one; assign it back through this property instead.
            return py::cast(*r.command, py::return_value_policy::copy);
          },
          [](NodeResult& r, py::object command) {
            // Assigning None clears the command, which removes the routing override from the
            // result.
            if (command.is_none()) {
              r.command.reset();
            } else {
              r.command = command.cast<Command>();
            }
          });
  def_live_property(cls, "sends", &NodeResult::sends);
}

}  // namespace quillmar::pybind
