#pragma once
// What a compiled engine holds, shared by the engine's operations and the run loop.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "quillmar_core/pool_owner.hpp"
#include "quillmar_core/graph/graph_engine.hpp"
#include "quillmar_core/graph/graph_node.hpp"
#include "quillmar_core/graph/run_services.hpp"
#include "quillmar_core/fork_gate.hpp"

namespace quillmar::graph {

// Settings a run reads once at its start.
struct RunSettings {
  std::shared_ptr<CheckpointStore> checkpoint_store;
  std::shared_ptr<Store> store;
  std::shared_ptr<const RunServices> services;
  std::optional<RetryPolicy> retry_policy;
  std::unordered_map<std::string, RetryPolicy> node_retry_policies;
  std::unordered_map<std::string, CacheKeyPolicy> cached_nodes;
  std::shared_ptr<TaskRunner> task_runner;
};

struct GraphEngine::Impl {
  CompiledGraph graph;
  NodeContext context;
  std::unordered_map<std::string, std::unique_ptr<GraphNode>> nodes;
  std::vector<std::unique_ptr<Tool>> owned_tools;
  NodeCache cache;
  // Per node: the digest of the graph, the node's name, type and configuration; part of every
  // cache key of the node. Worked out (under `mutex`) when a node's cache is first enabled; a run
  // caches only nodes enabled before it started.
  std::unordered_map<std::string, std::string> node_identity;
  std::atomic<int> active_runs{0};
  // The engine's own owner in the process-wide pools, for its runs without an owner scope.
  const std::shared_ptr<PoolOwner> pool_owner = new_engine_pool_owner();

  mutable ForkSafeMutex mutex;  // guards `settings` and `worker_count`; never held while calling out
  RunSettings settings;
  std::size_t worker_count = 1;

  RunSettings snapshot() const {
    std::lock_guard lock(mutex);
    return settings;
  }
};

struct RunRequest {
  enum class Kind { Fresh, Resume, ResumeFrom };
  Kind kind = Kind::Fresh;
  RunConfig config;
  RunMetadata metadata;
  EventCallback on_event;  // empty: not a streaming run
  json resume_value;
  std::string checkpoint_id;  // ResumeFrom
  RunResources resources;
  bool shared_thread = false;  // driven on a thread that other runs share: tasks leave it when they can
  // Driven synchronously on a thread with a wait watch: the watch's stop token, which stops the run.
  std::shared_ptr<CancelToken> watch_stop;
  bool watch_takes_signals = false;  // the watch may cancel it of its own accord (WaitWatch::takes_signals)
  WriteFence* fence = nullptr;  // set when the store leased the thread: the run's writes are fenced
  // The dispatches the run is called inside (the calling thread's, read when the run is called).
  std::shared_ptr<const DispatchLineage> dispatch_lineage;
  // Read from the engine when an asynchronous run is called, which is earlier than it starts: its
  // settings, and the activation of its interposition controller then (null for none). Otherwise
  // both are read when the run starts.
  std::optional<RunSettings> settings;
  std::optional<std::shared_ptr<const InterpositionActivation>> served_activation;
};

// The settings the run reads: those read at its call, else the engine's now.
inline RunSettings settings_of(const GraphEngine::Impl& impl, const RunRequest& request) {
  return request.settings ? *request.settings : impl.snapshot();
}

// The operation a request's errors name: "run", "resume" or "resume_from".
inline const char* operation_name(const RunRequest& request) {
  switch (request.kind) {
    case RunRequest::Kind::Resume: return "resume";
    case RunRequest::Kind::ResumeFrom: return "resume_from";
    default: return "run";
  }
}

// The node_identity of each node of `graph`.
std::unordered_map<std::string, std::string> node_identities(const CompiledGraph& graph);

// Drives one run to its end, interrupt or failure.
asio::awaitable<RunResult> execute_run(GraphEngine::Impl& impl, RunRequest request);

}  // namespace quillmar::graph
