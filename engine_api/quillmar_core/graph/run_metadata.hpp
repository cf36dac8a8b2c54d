#pragma once
// Invocation metadata a run copies into the run context of its nodes.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "quillmar_core/cancel_token.hpp"

namespace quillmar::graph {

struct RunMetadata {
  std::optional<std::chrono::steady_clock::time_point> deadline;  // absolute, monotonic
  std::string trace_id;
  std::string run_id;  // empty: the engine makes one
  std::string owner_scope;  // empty: the run takes its thread's owner, else its controller's
  std::shared_ptr<CancelToken> budget_cancel_token;  // cancelled: the budget is exhausted

  bool has_deadline() const { return deadline.has_value(); }
  // Deadline = now + ms (saturating).
  void set_timeout_ms(std::uint64_t ms);
  void clear_deadline() { deadline.reset(); }
};

}  // namespace quillmar::graph
