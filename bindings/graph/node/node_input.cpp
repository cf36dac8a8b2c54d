#include "common.hpp"
#include "graph/node/node_api.hpp"

namespace quillmar::pybind {

namespace {

// input.stream_cb: delivers to the run's sink while the node call lasts, and refuses afterwards. A
// class of its own rather than a function made per call, which pybind11 may crash making where
// memory is exhausted.
struct LentStreamSink {
  const graph::EventCallback* sink;
  std::shared_ptr<CallScope> scope;
};

}  // namespace

void bind_node_input(py::module_& m) {
  py::class_<LentStreamSink>(m, "_StreamSink", "A Python node's sink for its stream events (``input.stream_cb``).")
      .def(
          "__call__",
          [](const LentStreamSink& lent, const graph::GraphEvent& event) {
            require_open(*lent.scope, "stream_cb");
            (*lent.sink)(event);
          },
          py::arg("event"));
  py::class_<LentNodeInput>(m, "NodeInput",
                            "What a Python node's ``run(self, input)`` receives on each call. Nodes "
                            "override ``def run(self, input)`` and read ``input.state`` / ``input.ctx`` / "
                            "``input.stream_cb``.")
      .def_property_readonly(
          "state", [](const LentNodeInput& in) { return LentGraphState{&in.get().state, in.scope}; },
          "Read-only ``GraphState`` for this dispatch.")
      .def_property_readonly(
          "ctx", [](const LentNodeInput& in) { return LentRunContext{&in.get().ctx, in.scope}; },
          "``RunContext`` carrying cancel_token, step, thread_id, etc.")
      .def_property_readonly(
          "stream_cb",
          [](const LentNodeInput& in) -> py::object {
            const graph::EventCallback* sink = in.get().stream_cb;
            if (!sink) return py::none();
            return py::cast(LentStreamSink{sink, in.scope});
          },
          "Streaming sink \xE2\x80\x94 a callable that takes a GraphEvent, or None when the caller used a "
          "non-streaming ``run`` / ``run_async`` entry. Emit ``LLM_TOKEN`` events through this when non-null.");
}

}  // namespace quillmar::pybind
