#pragma once
// Per-call overrides of what a run uses; empty members mean the engine's own.
#include <memory>
#include <optional>
#include <string>

#include "quillmar_core/call_stop.hpp"
#include "quillmar_core/cancel_token.hpp"
#include "quillmar_core/graph/lifecycle.hpp"
#include "quillmar_core/graph/nested_writes.hpp"
#include "quillmar_core/graph/retry_policy.hpp"
#include "quillmar_core/graph/run_services.hpp"
#include "quillmar_core/graph/step_tally.hpp"
#include "quillmar_core/graph/store.hpp"
#include "quillmar_core/json.hpp"
#include "quillmar_core/usage.hpp"

namespace quillmar {
struct DispatchLineage;
class HookDeliveryQueue;
}  // namespace quillmar

namespace quillmar::graph {

struct TaskProgress;  // run_context.hpp

struct RunResources {
  std::shared_ptr<Store> store;
  std::shared_ptr<LifecycleListener> lifecycle;
  json checkpoint_metadata;  // not null: saved in every checkpoint of the run as metadata["program"]
  // Also stops the run when cancelled, beside RunConfig::cancel_token: a nested run's parent's stop,
  // or the stop token of the wait watch of the thread that drives a synchronous run.
  std::shared_ptr<CancelToken> stop_token;
  // Counts the run's steps (a host reads what it used) and bounds them together with those of its
  // nested runs; empty: the run counts against its own RunConfig::max_steps.
  std::shared_ptr<StepTally> steps;
  // What can cancel stop_token: a nested run passes on its parent's (RunContext::stop_sources).
  StopSources stop_token_sources = StopSources::Any;
  // A nested run's parent's owner in the process-wide pools (RunContext::pool_owner).
  std::shared_ptr<PoolOwner> pool_owner;

  // A nested run (a subgraph node's) is part of its parent run: a non-empty `parent_node` makes it
  // one. It keeps the parent's run id, services (tool gate, tool execution controller, hook
  // runtime, listener, interposition controller), run-time retry policy and observational hook
  // queue (the parent drains it), raises only the provider and tool phases, and names its nodes
  // "<parent_node>/<node>" there. These members are read only for nested runs.
  std::string parent_node;
  std::string parent_task_id;  // the subgraph node's task: the nested run's task ids begin with it
  std::string run_id;
  std::shared_ptr<const RunServices> services;
  std::optional<RetryPolicy> retry_policy;
  std::shared_ptr<HookDeliveryQueue> hook_deliveries;
  // The parent's token account (RunContext::token_account): the nested run's model_token_budget,
  // the parent's own, is held against it.
  std::shared_ptr<UsageAccumulator> token_account;
  // Receives what the nested run's nodes write to the channels it keeps (not the run's input).
  std::shared_ptr<NestedWrites> written;
  std::shared_ptr<const InterpositionActivation> served_activation;  // the parent's (RunContext's)
  // The subgraph node's task progress (RunContext::task_progress): the nested run goes on from what
  // it `resumed`, and when a stop ends it part-way it leaves what it had done in `left`.
  std::shared_ptr<TaskProgress> progress;
  // The dispatches the parent run was started inside (RunContext::dispatch_lineage).
  std::shared_ptr<const DispatchLineage> dispatch_lineage;
};

}  // namespace quillmar::graph
