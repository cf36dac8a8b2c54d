#pragma once
// The host's gate over the tool calls of a graph's model nodes.
#include <cstdint>
#include <functional>
#include <chrono>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "quillmar_core/call_stop.hpp"
#include "quillmar_core/chat.hpp"
#include "quillmar_core/json.hpp"

namespace quillmar {

// What a gate is told about the run it is gating.
struct ToolGateContext {
  std::optional<json> resume_value;  // the human's answer once a resume has given one
  std::string thread_id;
  std::int32_t step = 0;
  std::shared_ptr<graph::CancelToken> cancel_token;  // engine-only: the run's stop
  StopSources stop_sources = StopSources::Any;       // engine-only: what can stop the run
  std::shared_ptr<PoolOwner> pool_owner;             // engine-only: the run's owner in the process-wide pools
  std::optional<std::chrono::steady_clock::time_point> deadline;  // engine-only: the run's deadline
  // engine-only: the controlled dispatches the run was started inside (quillmar_core/dispatch_lineage.hpp)
  std::shared_ptr<const DispatchLineage> dispatch_lineage;

  CallStop call_stop() const { return CallStop{cancel_token, deadline, stop_sources, pool_owner}; }
};

// A gate's verdict on one tool call.
struct ToolDecision {
  enum class Kind : std::int32_t { Allow = 0, Deny = 1, Interrupt = 2 };
  Kind kind = Kind::Allow;
  std::optional<json> args;     // Allow: rewritten arguments; absent keeps the model's own
  std::string reason;           // Deny and Interrupt
  std::optional<json> payload;  // Interrupt: the value the run's interrupt carries

  static ToolDecision allow(std::optional<json> args = std::nullopt);
  static ToolDecision deny(std::string reason);
  static ToolDecision interrupt(std::string reason, std::optional<json> payload = std::nullopt);
};

// Consulted for every call of a batch before any of them runs. Empty means no gate.
using ToolGate = std::function<asio::awaitable<ToolDecision>(ToolCall, ToolGateContext)>;

}  // namespace quillmar
