/*
 * Exposes the StreamMode bitfield to Python as an arithmetic enum, with bitwise-or and bitwise-and
 * combining members into new StreamMode values.
 */
#include "common.hpp"
#include "graph/values/graph_values.hpp"
#include "quillmar_core/graph/stream_mode.hpp"

namespace quillmar::pybind {

using graph::StreamMode;

void bind_stream_mode(py::module_& m) {
  py::enum_<StreamMode>(m, "StreamMode", py::arithmetic(),
                        "Bitfield selecting which event types to emit during run_stream(). Combine with "
                        "bitwise-or: StreamMode.EVENTS | StreamMode.TOKENS.")
      .value("EVENTS", StreamMode::EVENTS)
      .value("TOKENS", StreamMode::TOKENS)
      .value("VALUES", StreamMode::VALUES)
      .value("UPDATES", StreamMode::UPDATES)
      .value("DEBUG", StreamMode::DEBUG)
      .value("ALL", StreamMode::ALL)
      .def("__or__", [](StreamMode a, StreamMode* b) { return a | required(b); }, py::arg("other"))
      .def("__and__", [](StreamMode a, StreamMode* b) { return a & required(b); }, py::arg("other"));
}

}  // namespace quillmar::pybind
