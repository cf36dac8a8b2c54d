#include "quillmar_core/graph/run_context.hpp"

#include "quillmar_core/errors.hpp"

namespace quillmar::graph {

void RunContext::check_stop(const char* where) const {
  const std::string at = std::string(" (") + where + ")";
  if (cancel_token && cancel_token->is_cancelled()) throw CancelledError("run cancelled" + at);
  if (deadline && std::chrono::steady_clock::now() >= *deadline) throw CancelledError("deadline exceeded" + at);
  if (budget_cancel_token && budget_cancel_token->is_cancelled()) throw CancelledError("budget exhausted" + at);
  if (model_token_budget > 0 && usage) {
    auto spent = usage->snapshot().total_tokens;
    if (spent > 0 && static_cast<std::uint64_t>(spent) >= model_token_budget)
      throw CancelledError("budget exhausted: " + std::to_string(spent) + " of " +
                           std::to_string(model_token_budget) + " model tokens spent" + at);
  }
}

void RunContext::raise_phase(LifecyclePhase phase, json data) const {
  if (!services || !services->lifecycle) return;
  LifecycleEvent event;
  event.phase = phase;
  event.type = lifecycle_phase_name(phase);
  event.owner_scope = owner_scope;
  event.run_id = run_id;
  event.thread_id = thread_id;
  event.node_name = node_name;
  event.data = std::move(data);
  services->lifecycle->on_phase(event);
}

}  // namespace quillmar::graph
