/*
 * Exposes LentGraphState to Python as GraphState. Every method goes through get(), which checks
 * the call scope before touching engine state, so a GraphState kept after its node call returned
 * raises RuntimeError instead of reading freed memory.
 */
#include "common.hpp"
#include "graph/node/node_api.hpp"

namespace quillmar::pybind {

void bind_graph_state(py::module_& m) {
  // No constructor is bound, so Python cannot create a GraphState itself; it only receives the
  // ones the bindings hand out, such as input.state.
  py::class_<LentGraphState>(m, "GraphState",
                             "Read-only view of graph state during node execution. Nodes communicate state changes "
                             "by returning ChannelWrite objects \xE2\x80\x94 do not look for setters here.")
      .def(
          "get", [](const LentGraphState& s, const std::string& channel) { return json_to_py(s.get().get(channel)); },
          py::arg("channel"), "Read a channel's current value. Returns None for missing channels.")
      .def(
          "get_messages", [](const LentGraphState& s) { return s.get().get_messages(); },
          "Convenience: parse the 'messages' channel as a list of ChatMessage objects.")
      .def(
          "serialize", [](const LentGraphState& s) { return json_to_py(s.get().serialize()); },
          "Whole-state JSON snapshot (channels + global version). Mostly useful for debugging custom nodes.")
      .def(
          "channel_names", [](const LentGraphState& s) { return s.get().channel_names(); },
          "List of all channel names declared by the graph definition.")
      .def(
          "channel_version",
          [](const LentGraphState& s, const std::string& channel) { return s.get().channel_version(channel); },
          py::arg("channel"), "Per-channel version counter (incremented on each write).")
      .def(
          "global_version", [](const LentGraphState& s) { return s.get().global_version(); },
          "Sum of all channel versions; useful for detecting any change since a given snapshot.");
}

}  // namespace quillmar::pybind
