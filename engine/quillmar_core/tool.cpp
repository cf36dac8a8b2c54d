/*
 * Builds the cancellation errors a tool run reports, telling a passed deadline from a plain
 * cancel, and gives tools a default asynchronous execution.
 */
#include "quillmar_core/tool.hpp"

#include "quillmar_core/contextual_tool.hpp"

namespace quillmar {

graph::CancelledError stopped_while(const ToolExecutionContext& context, const std::string& what) {
  // A context without a deadline always reports "run cancelled"; with what = "x" the text reads
  // "run cancelled (while x ran)".
  const bool late = context.deadline && std::chrono::steady_clock::now() >= *context.deadline;
  return graph::CancelledError((late ? "deadline exceeded (while " : "run cancelled (while ") + what + " ran)");
}

graph::CancelledError stopped_before(const ToolExecutionContext& context, const std::string& what) {
  const bool late = context.deadline && std::chrono::steady_clock::now() >= *context.deadline;
  return graph::CancelledError((late ? "deadline exceeded (before " : "run cancelled (before ") + what + " started)");
}

// Runs the synchronous execute inside the coroutine, so the awaiting thread blocks until it
// returns.
asio::awaitable<std::string> Tool::execute_async(const json& args) { co_return execute(args); }

}  // namespace quillmar
