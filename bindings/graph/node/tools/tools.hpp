#pragma once
// Python tools inside the engine: the adapters over `_pytools` entries and the tool thread pool.
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>

#include "common.hpp"
#include "quillmar_core/graph/node_context.hpp"
#include "quillmar_core/tool.hpp"

namespace quillmar::pybind {

// When the Python context object `ctx` has a `_pytools` attribute (None and empty included), the
// engine-side `context` gets exactly its entries as tools, in order, in place of the tools it was
// built with: engine tools (instances of Tool, such as MCP tools) through a SharedToolRef, any other
// object as a Python tool through a PyToolOwner. Raises the TypeError of a non-iterable value.
// Needs the interpreter lock.
void apply_python_tools(py::handle ctx, graph::NodeContext& context);

// The adapter for one `_pytools` entry. Needs the interpreter lock.
std::shared_ptr<Tool> wrap_python_tool(py::handle tool);

// QUILLMAR_TOOL_THREADS as a thread count: a decimal from 1 to 1024, else 32.
std::size_t tool_thread_count(const char* text);

// The executor of the process-wide pool that runs AsyncTool calls, created on first use with
// tool_thread_count(getenv("QUILLMAR_TOOL_THREADS")) threads; nothing once the pool has been shut
// down at exit. Call without the interpreter lock.
std::optional<asio::any_io_executor> tool_pool_executor();

// What a call running on the tool thread pool holds, as a place in its lineage
// (quillmar_core/dispatch_lineage.hpp): a tool call of a run it starts and waits for must not need
// a thread of the pool that its own tree holds, and runs in turn on its run's thread instead.
const std::shared_ptr<const void>& tool_pool_holder();
inline constexpr char kToolPoolPlace[] = "tool thread pool";

// Counts a tool call running on the pool, for the exit to wait on.
struct RunningTool {
  RunningTool();
  ~RunningTool();
  RunningTool(const RunningTool&) = delete;
  RunningTool& operator=(const RunningTool&) = delete;
};

// Makes sure the pool is stopped and joined by an atexit hook, before the interpreter finalises.
// Needs the interpreter lock.
void register_tool_pool_shutdown();

}  // namespace quillmar::pybind
