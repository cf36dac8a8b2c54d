#pragma once
// Per-dispatch run metadata the engine hands to a node.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "quillmar_core/call_stop.hpp"
#include "quillmar_core/cancel_token.hpp"
#include "quillmar_core/graph/lifecycle.hpp"
#include "quillmar_core/graph/retry_policy.hpp"
#include "quillmar_core/graph/run_services.hpp"
#include "quillmar_core/graph/step_tally.hpp"
#include "quillmar_core/graph/store.hpp"
#include "quillmar_core/graph/stream_mode.hpp"
#include "quillmar_core/json.hpp"
#include "quillmar_core/usage.hpp"

namespace quillmar {
struct DispatchLineage;
class HookDeliveryQueue;
struct InterpositionActivation;
}

namespace quillmar::graph {

struct CompiledGraph;

// What a task's node got done before its run stopped, for the task to go on from when it runs again
// (a subgraph node's: the progress of its nested run). The run files it with the task's pending
// writes; a node that keeps none leaves both null.
struct TaskProgress {
  json resumed;  // what the task left when it stopped before (null: it starts afresh)
  json left;     // set by the node when its run stops it part-way
};

struct RunContext {
  // What every wait of the run watches: cancelled when the caller's token is, when the deadline
  // passes and when the host stops the run (the caller's token itself when nothing else stops it).
  std::shared_ptr<CancelToken> cancel_token;
  std::shared_ptr<CancelToken> given_cancel_token;  // the caller's own token (RunConfig's); may be empty
  // What can stop the run: anything, when it has a deadline, a budget or a cancel token of the
  // caller's or of a future's; else only a signal (Ctrl-C, through the wait watch of a thread that
  // takes signals) or nothing at all.
  StopSources stop_sources = StopSources::Any;
  // Whose share of the process-wide pools the run's work takes (abandoned calls, hook executor
  // threads): its owner scope's where it has one, else its engine's; a nested run's parent's.
  std::shared_ptr<PoolOwner> pool_owner;
  std::uint64_t model_token_budget = 0;       // 0: no ceiling
  // The account model_token_budget is held against: the outermost run's usage, which the runs
  // nested in it (and their parallel tasks) add to as well. Empty: `usage`.
  std::shared_ptr<UsageAccumulator> token_account;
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
  // The run's one owner, decided when it started: the one its metadata names, else the one its
  // thread records, else the one its interposition controller was activated for, else none.
  std::string owner_scope;
  // The activation of the run's interposition controller in force when the run was called (null
  // when it was not active): the controller serves the run's model turns by it.
  std::shared_ptr<const InterpositionActivation> served_activation;
  std::shared_ptr<UsageAccumulator> usage;  // this run's total; completions are added here
  std::string node_name;
  std::string task_id;
  std::int32_t attempt = 1;
  std::shared_ptr<const RunServices> services;
  std::string graph_name;
  // Set in a nested run (a subgraph node's): the node names its phases carry start with it
  // ("outer/"), and only the provider and tool phases are raised there.
  std::string phase_node_prefix;
  std::shared_ptr<HookDeliveryQueue> hook_deliveries;  // the run's observational hook deliveries
  // What a nested run (a subgraph node's) takes from this one besides the members above.
  const CompiledGraph* graph = nullptr;      // the graph the node runs in: its channels' reducers
  std::shared_ptr<StepTally> steps;          // the steps of the outermost run and every run in it
  std::optional<RetryPolicy> retry_policy;   // the engine-wide retry policy installed at run time
  std::shared_ptr<TaskProgress> task_progress;  // the task's own (each task of a step has one)
  // The controlled dispatches the run was started inside (a run a Python provider started while it
  // served one): its model calls never wait for them.
  std::shared_ptr<const DispatchLineage> dispatch_lineage;

  // What stops a call the run makes into code that cannot be interrupted (stoppable_calls.hpp).
  CallStop call_stop() const { return CallStop{cancel_token, deadline, stop_sources, pool_owner}; }
  // `node` (a node of this run's graph) named as its events name it: with the prefix of a nested run.
  std::string shown_node(const std::string& node) const { return phase_node_prefix + node; }
  // Throws CancelledError when the run was cancelled, its deadline passed or its budget (the
  // budget token or model_token_budget against `usage`) is spent. `where` names the check point.
  void check_stop(const char* where) const;
  // Whether the run was cancelled or its deadline passed.
  bool stopped() const;
  // Whether raising `phase` reaches anyone: a listener, or a hook runtime with hooks for it. Callers
  // skip building costly phase data when it does not.
  bool observes(LifecyclePhase phase) const;
  // Whether raising `phase` with `data` would reach anyone: cheaper than raising it, so callers can
  // skip the raise (and its coroutine) when nothing would happen.
  bool fires(LifecyclePhase phase, const json& data) const;
  // Raises a lifecycle phase with this context's ids: the listener first (on this thread), then the
  // hook runtime, whose blocking hooks the caller awaits without occupying its thread. `data` gets
  // the members run_id, owner_scope, thread_id, graph and node. Throws HookBoundaryBlocked when a
  // fail-closed hook blocks, CancelledError when the run stops during the wait, and whatever the
  // listener throws.
  asio::awaitable<void> raise_phase(LifecyclePhase phase, json data) const;
  // The event raise_phase would raise, with the run's members in its data: for raising a phase on
  // another hook runtime than the run's.
  LifecycleEvent phase_event(LifecyclePhase phase, json data) const;
};

}  // namespace quillmar::graph
