#include "quillmar_core/graph/run_context.hpp"

#include "quillmar_core/errors.hpp"
#include "quillmar_core/hooks/hook_runtime.hpp"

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

bool RunContext::observes(LifecyclePhase phase) const {
  if (!services) return false;
  return services->lifecycle || (services->hook_runtime && services->hook_runtime->handles(phase));
}

asio::awaitable<void> RunContext::raise_phase(LifecyclePhase phase, json data) const {
  if (!observes(phase)) co_return;
  const std::shared_ptr<const RunServices> observers = services;
  LifecycleEvent event;
  event.phase = phase;
  event.type = lifecycle_phase_name(phase);
  event.owner_scope = owner_scope;
  event.run_id = run_id;
  event.thread_id = thread_id;
  event.node_name = node_name.empty() ? node_name : phase_node_prefix + node_name;
  if (!data.is_object()) data = json::object();
  // A phase's own member of the same name wins (RunFailed's `node` is the node that failed).
  auto add = [&data](const char* key, const std::string& value) {
    if (!data.contains(key)) json_append_member(data, key, value);
  };
  add("run_id", event.run_id);
  add("owner_scope", event.owner_scope);
  add("thread_id", event.thread_id);
  add("graph", graph_name);
  add("node", event.node_name);
  event.data = std::move(data);
  if (observers->lifecycle) observers->lifecycle->on_phase(event);
  const std::shared_ptr<HookRuntime>& hooks = observers->hook_runtime;
  if (!hooks || !hooks->handles(phase)) co_return;
  asio::awaitable<void> fired = hooks->run_phase(std::move(event), hook_phase_context(*this));
  co_await std::move(fired);
}

}  // namespace quillmar::graph
