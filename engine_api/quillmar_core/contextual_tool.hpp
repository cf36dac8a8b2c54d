#pragma once
// Tools that receive the context of the run that calls them.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "quillmar_core/call_stop.hpp"
#include "quillmar_core/dispatch_lineage.hpp"
#include "quillmar_core/errors.hpp"
#include "quillmar_core/json.hpp"

namespace quillmar {

namespace graph {
class CancelToken;
}

// What the engine tells a tool about the call it is making.
struct ToolExecutionContext {
  std::shared_ptr<graph::CancelToken> cancel_token;
  std::string thread_id;
  std::string run_id;
  std::string owner_scope;
  std::string node_name;
  std::string tool_call_id;
  std::int32_t step = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // What can stop the run, and its owner in the process-wide pools (RunContext's).
  StopSources stop_sources = StopSources::Any;
  std::shared_ptr<PoolOwner> pool_owner;
  // The call's place under its execution policy (its slot): work that runs on after the call's wait
  // ended keeps it until that work ends, so that no other call takes the slot meanwhile.
  std::shared_ptr<const void> occupancy;
  // The controlled dispatches the run was started inside (graph::RunContext::dispatch_lineage).
  std::shared_ptr<const DispatchLineage> dispatch_lineage;

  CallStop call_stop() const { return CallStop{cancel_token, deadline, stop_sources, pool_owner}; }
};

// The error of work that its run's stop ended while `what` ran: "deadline exceeded (while <what>
// ran)" once the context's deadline has passed, "run cancelled (while <what> ran)" otherwise.
graph::CancelledError stopped_while(const ToolExecutionContext& context, const std::string& what);
// The same for work the stop kept from starting: "... (before <what> started)".
graph::CancelledError stopped_before(const ToolExecutionContext& context, const std::string& what);

// Implemented beside Tool by tools that want the execution context; not a base of Tool.
class ContextualAsyncTool {
 public:
  virtual ~ContextualAsyncTool() = default;
  virtual asio::awaitable<std::string> execute_async(const json& args, ToolExecutionContext context) = 0;
};

}  // namespace quillmar
