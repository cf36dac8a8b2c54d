#pragma once
// Runs that return an asyncio future: the engine's run coroutines are spawned on one background
// I/O thread and their outcomes handed back to the caller's event loop.
#include <memory>

#include "common.hpp"
#include "quillmar_core/graph/graph_engine.hpp"

namespace quillmar::pybind {

// `_safe_set_future_result` and `_safe_set_future_exception`.
void bind_future_completion(py::module_& m);

// `run_async`, `run_stream_async` and `resume_async` on the GraphEngine class.
void bind_async_runs(py::class_<graph::GraphEngine, std::shared_ptr<graph::GraphEngine>>& engine_class);

}  // namespace quillmar::pybind
