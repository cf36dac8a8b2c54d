/*
 * Raises the provider request and response lifecycle phases for one interposed model call. The
 * constructor decides which hook runtimes apply and whether a delivery queue is needed. observes
 * gates both building payloads and raising, so unobserved phases do no work. Inside a run, raise
 * goes through the run's own phase machinery and then the controller's runtime. Outside a run it
 * builds the event itself. Those deliveries only complete once deliver_observed drains them, so
 * callers must await it after their last raise.
 */
#include "runtime_context/interposed_phases.hpp"

#include <optional>

#include "graph/nodes/node_support.hpp"
#include "quillmar_core/graph/run_context.hpp"
#include "quillmar_core/hooks/hook_runtime.hpp"
#include "quillmar_core/pool_owner.hpp"

namespace quillmar {

InterposedPhases::InterposedPhases(const graph::RunContext* run, std::shared_ptr<HookRuntime> hooks,
                                   std::string owner_id, std::string run_id,
                                   std::shared_ptr<graph::CancelToken> cancel_token,
                                   std::shared_ptr<const DispatchLineage> lineage)
    : run_(run),
      owner_id_(std::move(owner_id)),
      run_id_(std::move(run_id)),
      cancel_token_(std::move(cancel_token)),
      lineage_(std::move(lineage)) {
  // When the run already carries this same hook runtime, hooks_ stays null so each event reaches
  // that runtime once.
  const bool run_has_them = run_ && run_->services && run_->services->hook_runtime == hooks;
  if (!run_has_them) hooks_ = std::move(hooks);
  // The queue exists only outside runs and only with a runtime; a null deliveries_ makes
  // deliver_observed return at once.
  if (!run_ && hooks_) deliveries_ = HookDeliveryQueue::create();
}

bool InterposedPhases::observes(graph::LifecyclePhase phase) const {
  return (run_ && run_->observes(phase)) || (hooks_ && hooks_->handles(phase));
}

json InterposedPhases::request_data(const CompletionParams& params, const std::string& dispatch_id,
                                    const std::string& assembly_receipt_id, const std::string& epoch_id) const {
  // The data is built when either provider phase is observed, because the response phase is built
  // from the request data.
  if (!observes(graph::LifecyclePhase::BeforeProviderRequest) && !observes(graph::LifecyclePhase::AfterProviderResponse))
    return json();
  // Without a run, an empty string and 0 stand where the run supplies its own values.
  json data = run_ ? graph::nodes::provider_request_data(*run_, params)
                   : graph::nodes::provider_request_data(std::string(), 0, params);
  json_append_member(data, "dispatch_id", dispatch_id);
  json_append_member(data, "assembly_receipt_id", assembly_receipt_id);
  json_append_member(data, "epoch_id", epoch_id);
  return data;
}

json InterposedPhases::response_data(json request_data, const ChatCompletion& completion, bool replayed) const {
  return graph::nodes::provider_response_data(std::move(request_data), completion, replayed);
}

asio::awaitable<void> InterposedPhases::raise(graph::LifecyclePhase phase, json data) const {
  if (!observes(phase)) co_return;
  if (run_) {
    // The run's observers first, then the controller's own runtime.
    std::optional<RuntimeEvent> own;
    // The controller's event is built from the run before data is moved into the run's raise, and
    // dropped when no hook would fire for it.
    if (hooks_ && hooks_->handles(phase)) {
      own = run_->phase_event(phase, data);
      if (!hooks_->would_fire(RuntimeEventView::of(*own))) own.reset();
    }
    // The run's observers are awaited first; the controller's hooks see the phase only after them.
    if (run_->fires(phase, data)) {
      asio::awaitable<void> raised = run_->raise_phase(phase, std::move(data));
      co_await std::move(raised);
    }
    if (own) {
      asio::awaitable<void> fired = hooks_->run_phase(std::move(*own), hook_phase_context(*run_));
      co_await std::move(fired);
    }
    co_return;
  }
  RuntimeEvent event;
  event.phase = phase;
  event.type = graph::lifecycle_phase_name(phase);
  event.owner_scope = owner_id_;
  event.run_id = run_id_;
  event.data = std::move(data);
  // The members a run's events carry; outside runs there is no thread, graph or node.
  const std::string none;
  // values lines up with kRunEventMembers by position: run id, owner scope, then empty strings. A
  // member the data already carries is left unchanged.
  const std::string* values[] = {&event.run_id, &event.owner_scope, &none, &none, &none};
  for (std::size_t i = 0; i < kRunEventMembers.size(); ++i) {
    const std::string key(kRunEventMembers[i]);
    if (!event.data.contains(key)) json_append_member(event.data, key, *values[i]);
  }
  // hooks_ is non-null here, because observes returned true while there is no run.
  if (!hooks_->would_fire(RuntimeEventView::of(event))) co_return;
  HookPhaseContext context;
  context.cancel_token = cancel_token_;
  context.deliveries = deliveries_;
  context.dispatch_lineage = lineage_;
  // A pool owner is only resolved for a non-empty owner scope.
  if (!owner_id_.empty()) context.pool_owner = pool_owner_of_scope(owner_id_);
  asio::awaitable<void> fired = hooks_->run_phase(std::move(event), std::move(context));
  co_await std::move(fired);
}

asio::awaitable<void> InterposedPhases::deliver_observed() const {
  // There is nothing to wait for inside runs, without hooks, or when nothing was queued.
  if (!deliveries_ || deliveries_->idle()) co_return;
  asio::awaitable<void> drained = deliveries_->drain();
  co_await std::move(drained);
}

}  // namespace quillmar
