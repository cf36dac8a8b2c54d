#pragma once
// Graph values: the node context, channel writes, sends, commands, stream modes and events.
#include "common.hpp"

namespace quillmar::pybind {

void bind_node_context(py::module_& m);
void bind_channel_write(py::module_& m);
void bind_send(py::module_& m);
void bind_command(py::module_& m);
void bind_stream_mode(py::module_& m);
void bind_graph_event(py::module_& m);

}  // namespace quillmar::pybind
