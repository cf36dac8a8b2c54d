#pragma once
// What a node's run receives: state, run context and stream sink, valid for that call only.
#include "quillmar_core/graph/graph_event.hpp"
#include "quillmar_core/graph/graph_state.hpp"
#include "quillmar_core/graph/run_context.hpp"

namespace quillmar::graph {

struct NodeInput {
  const GraphState& state;
  const RunContext& ctx;
  const EventCallback* stream_cb = nullptr;  // null when the run has no sink
};

}  // namespace quillmar::graph
