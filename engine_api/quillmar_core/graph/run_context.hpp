#pragma once
// Per-dispatch run metadata the engine hands to a node.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "quillmar_core/cancel_token.hpp"
#include "quillmar_core/graph/lifecycle.hpp"
#include "quillmar_core/graph/run_services.hpp"
#include "quillmar_core/graph/store.hpp"
#include "quillmar_core/graph/stream_mode.hpp"
#include "quillmar_core/json.hpp"
#include "quillmar_core/usage.hpp"

namespace quillmar::graph {

struct RunContext {
  std::shared_ptr<CancelToken> cancel_token;  // the run's token; empty when the caller gave none
  std::uint64_t model_token_budget = 0;       // 0: no ceiling
  std::string run_id;
  std::shared_ptr<CancelToken> budget_cancel_token;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::string trace_id;
  std::string thread_id;
  std::int32_t step = 0;
  StreamMode stream_mode = StreamMode::ALL;
  std::optional<json> resume_value;  // the answer of a resume; absent on a fresh run
  json interrupt_detail;             // with resume_value: the detail of the NodeInterrupt it answers
  std::shared_ptr<Store> store;
  std::string owner_scope;
  std::shared_ptr<UsageAccumulator> usage;  // this run's total; completions are added here
  std::string node_name;
  std::string task_id;
  std::int32_t attempt = 1;
  std::shared_ptr<const RunServices> services;

  // Throws CancelledError when the run was cancelled, its deadline passed or its budget (the
  // budget token or model_token_budget against `usage`) is spent. `where` names the check point.
  void check_stop(const char* where) const;
  // Raises a lifecycle phase with this context's ids; does nothing without a listener.
  void raise_phase(LifecyclePhase phase, json data) const;
};

}  // namespace quillmar::graph
