#pragma once
// Groups of GraphEngine methods bound in files of their own; bind_graph_engine calls them at their
// place in the class's registration order.
#include "common.hpp"
#include "quillmar_core/graph/graph_engine.hpp"

namespace quillmar::pybind {

using GraphEngineClass = py::class_<graph::GraphEngine, std::shared_ptr<graph::GraphEngine>>;

// get_state, get_state_history, update_state, fork.
void bind_thread_state(GraphEngineClass& cls);
// The worker pool, the retry policies and the node cache. Also makes the module stop every engine
// worker pool at interpreter exit.
void bind_tuning(GraphEngineClass& cls);
// set_tool_gate; set_tool_execution_controller.
void bind_set_tool_gate(GraphEngineClass& cls);
void bind_set_tool_execution_controller(GraphEngineClass& cls);
// set_hook_runtime, with its keep-alive relation.
void bind_set_hook_runtime(GraphEngineClass& cls);
// set_runtime_interposition, with its keep-alive relation.
void bind_set_runtime_interposition(GraphEngineClass& cls);

}  // namespace quillmar::pybind
