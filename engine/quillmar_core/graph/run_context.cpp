/*
 * Decides when a run must stop, and builds and delivers the lifecycle events of its phases.
 * check_stop throws on the first stop condition it finds. stopped checks only the cancel token and
 * the deadline. observes and fires tell whether a phase has any listener or firing hook at all.
 * raise_phase builds the event and adds the run's members only once a listener, a member-reading
 * predicate or a firing hook will see them, then awaits the hook runtime.
 */
#include "quillmar_core/graph/run_context.hpp"

#include "quillmar_core/errors.hpp"
#include "quillmar_core/hooks/hook_runtime.hpp"

namespace quillmar::graph {

void RunContext::check_stop(const char* where) const {
  auto at = [where] { return std::string(" (") + where + ")"; };
  // The conditions are tested in this order, so when several hold at once, the message names the
  // first of them.
  if (given_cancel_token && given_cancel_token->is_cancelled()) throw CancelledError("run cancelled" + at());
  if (deadline && std::chrono::steady_clock::now() >= *deadline) throw CancelledError("deadline exceeded" + at());
  if (cancel_token && cancel_token->is_cancelled()) throw CancelledError("run cancelled" + at());
  if (budget_cancel_token && budget_cancel_token->is_cancelled()) throw CancelledError("budget exhausted" + at());
  // token_account is preferred over usage; a budget of 0 turns the check off. With a budget of
  // 1000, spending 1000 throws and 999 does not, and a spent count of 0 or below never throws.
  if (const auto& account = token_account ? token_account : usage; model_token_budget > 0 && account) {
    auto spent = account->snapshot().total_tokens;
    if (spent > 0 && static_cast<std::uint64_t>(spent) >= model_token_budget)
      throw BudgetExhaustedError(static_cast<std::uint64_t>(spent), model_token_budget, where);
  }
}

bool RunContext::stopped() const {
  return (cancel_token && cancel_token->is_cancelled()) || (deadline && std::chrono::steady_clock::now() >= *deadline);
}

bool RunContext::observes(LifecyclePhase phase) const {
  if (!services) return false;
  return services->lifecycle || (services->hook_runtime && services->hook_runtime->handles(phase));
}

namespace {

// Adds the run's members (kRunEventMembers) to an event's data. A phase's own member of the same
// name wins (RunFailed's `node` is the node that failed).
void add_run_members(LifecycleEvent& event, const std::string& graph_name) {
  json& data = event.data;
  if (!data.is_object()) data = json::object();
  data.get_ref<json::object_t&>().reserve(data.size() + kRunEventMembers.size());
  // Each pointer must sit at the same position as its name in kRunEventMembers, because the loop
  // pairs them by index.
  const std::string* values[] = {&event.run_id, &event.owner_scope, &event.thread_id, &graph_name, &event.node_name};
  for (std::size_t i = 0; i < kRunEventMembers.size(); ++i) {
    const std::string key(kRunEventMembers[i]);
    if (!data.contains(key)) json_append_member(data, key, *values[i]);
  }
}

}  // namespace

bool RunContext::fires(LifecyclePhase phase, const json& data) const {
  if (!services) return false;
  if (services->lifecycle) return true;
  const std::shared_ptr<HookRuntime>& hooks = services->hook_runtime;
  if (!hooks || !hooks->handles(phase)) return false;
  // When a predicate reads the run's members, the bare data cannot decide the answer, so firing is
  // assumed.
  if (hooks->reads_run_members(phase)) return true;  // decided on the completed data
  return hooks->would_fire(RuntimeEventView{phase, lifecycle_phase_name(phase), owner_scope, run_id, data});
}

namespace {

// The event of `phase` with this context's ids and `data` as given (without the run's members).
LifecycleEvent bare_event(const RunContext& ctx, LifecyclePhase phase, json data) {
  LifecycleEvent event;
  event.phase = phase;
  event.type = lifecycle_phase_name(phase);
  event.owner_scope = ctx.owner_scope;
  event.run_id = ctx.run_id;
  event.thread_id = ctx.thread_id;
  // The prefix is applied only to a non-empty node name, so an event outside any node keeps an
  // empty name.
  event.node_name = ctx.node_name.empty() ? ctx.node_name : ctx.phase_node_prefix + ctx.node_name;
  event.data = std::move(data);
  return event;
}

}  // namespace

LifecycleEvent RunContext::phase_event(LifecyclePhase phase, json data) const {
  LifecycleEvent event = bare_event(*this, phase, std::move(data));
  add_run_members(event, graph_name);
  return event;
}

asio::awaitable<void> RunContext::raise_phase(LifecyclePhase phase, json data) const {
  if (!observes(phase)) co_return;
  // A copy of the shared pointer keeps the listener and the hooks alive across the co_await below.
  const std::shared_ptr<const RunServices> observers = services;
  LifecycleEvent event = bare_event(*this, phase, std::move(data));
  // The run's members are added only for someone who sees them: the listener, a predicate that
  // reads them, or a hook that fires.
  bool complete = false;
  if (observers->lifecycle) {
    add_run_members(event, graph_name);
    complete = true;
    observers->lifecycle->on_phase(event);
  }
  const std::shared_ptr<HookRuntime>& hooks = observers->hook_runtime;
  if (!hooks || !hooks->handles(phase)) co_return;
  // When no listener has completed the event yet, the members are added before would_fire if the
  // hook's predicate reads them.
  if (!complete && hooks->reads_run_members(phase)) {
    add_run_members(event, graph_name);
    complete = true;
  }
  if (!hooks->would_fire(RuntimeEventView::of(event))) co_return;
  if (!complete) add_run_members(event, graph_name);
  // The event is moved into the hook runtime, so it is not used after this line.
  asio::awaitable<void> fired = hooks->run_phase(std::move(event), hook_phase_context(*this));
  co_await std::move(fired);
}

}  // namespace quillmar::graph
