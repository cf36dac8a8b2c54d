/*
 * Binds Command, which pairs the name of the next node with a list of ChannelWrite updates. The
 * updates argument is taken as a pointer so that None raises RuntimeError through required instead
 * of being treated as an empty list.
 */
#include "common.hpp"
#include "graph/values/graph_values.hpp"
#include "quillmar_core/graph/command.hpp"

namespace quillmar::pybind {

using graph::ChannelWrite;
using graph::Command;

void bind_command(py::module_& m) {
  py::class_<Command> cls(m, "Command",
                          "Routing override: simultaneously update state and pick the next node, bypassing "
                          "edge-based routing.");
  cls.def(py::init([](std::string goto_node, const std::vector<ChannelWrite>* updates) {
             auto command = std::make_unique<Command>();
             command->goto_node = std::move(goto_node);
             // Dereferencing and assigning copies the given vector into the command.
             command->updates = required(updates);
             return command;
           }),
           py::arg("goto_node"), py::arg_v("updates", std::vector<ChannelWrite>{}, "ChannelWriteList()"))
      .def_readwrite("goto_node", &Command::goto_node);
  def_live_property(cls, "updates", &Command::updates);
}

}  // namespace quillmar::pybind
