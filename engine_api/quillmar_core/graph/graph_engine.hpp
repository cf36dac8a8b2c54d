#pragma once
// A compiled graph and every operation on it: runs, resumes, thread state, tuning, attachments.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "quillmar_core/graph/channel_write.hpp"
#include "quillmar_core/graph/checkpoint.hpp"
#include "quillmar_core/graph/checkpoint_store.hpp"
#include "quillmar_core/graph/compiled_graph.hpp"
#include "quillmar_core/graph/graph_event.hpp"
#include "quillmar_core/graph/lifecycle.hpp"
#include "quillmar_core/graph/node_cache.hpp"
#include "quillmar_core/graph/node_context.hpp"
#include "quillmar_core/graph/retry_policy.hpp"
#include "quillmar_core/graph/run_config.hpp"
#include "quillmar_core/graph/run_metadata.hpp"
#include "quillmar_core/graph/run_resources.hpp"
#include "quillmar_core/graph/run_result.hpp"
#include "quillmar_core/graph/store.hpp"
#include "quillmar_core/graph/task_runner.hpp"
#include "quillmar_core/json.hpp"
#include "quillmar_core/tool.hpp"
#include "quillmar_core/tool_gate.hpp"

namespace quillmar {
class ToolExecutionController;
class HookRuntime;
class RuntimeInterpositionController;
}  // namespace quillmar

namespace quillmar::graph {

// Safe to share across threads for runs on distinct thread ids. Settings are meant to be made
// before the first run; they are read once at the start of each run.
class GraphEngine {
 public:
  // Compiles, validates (throwing std::runtime_error listing every error diagnostic) and builds the
  // nodes through the NodeFactory.
  static std::unique_ptr<GraphEngine> compile(const json& definition, const NodeContext& ctx,
                                              std::shared_ptr<CheckpointStore> store = nullptr);
  ~GraphEngine();
  GraphEngine(const GraphEngine&) = delete;
  GraphEngine& operator=(const GraphEngine&) = delete;

  // Keeps tool adapters alive for the engine's whole life.
  void own_tools(std::vector<std::unique_ptr<Tool>> tools);
  const std::string& get_graph_name() const;
  const CompiledGraph& graph() const;
  const NodeContext& context() const;

  // --- runs -------------------------------------------------------------------------------------
  RunResult run(const RunConfig& config);
  RunResult run(const RunConfig& config, const RunMetadata& metadata);
  // Calls on_event for every event config.stream_mode admits, on the thread that produces it.
  RunResult run_stream(const RunConfig& config, const EventCallback& on_event);
  RunResult run_stream(const RunConfig& config, const EventCallback& on_event, const RunMetadata& metadata);
  RunResult run_stream(const RunConfig& config, const EventCallback& on_event, const RunMetadata& metadata,
                       RunResources resources);
  // Continues the thread's latest checkpoint, re-running the interrupted node with resume_value.
  RunResult resume(const std::string& thread_id, const json& resume_value, const EventCallback& on_event = {});
  // Continues exactly that checkpoint; throws std::runtime_error when it is missing.
  RunResult resume_from(RunConfig config, std::string checkpoint_id, json resume_value, EventCallback on_event,
                        RunMetadata metadata, RunResources resources);

  // Lazy: nothing happens until the awaitable is spawned. The caller keeps the engine alive.
  asio::awaitable<RunResult> run_async(RunConfig config);
  asio::awaitable<RunResult> run_stream_async(RunConfig config, EventCallback on_event);
  // With invocation metadata (deadline, budget token, identities) and resources, as a nested run
  // inherits them from its parent.
  asio::awaitable<RunResult> run_async(RunConfig config, RunMetadata metadata, EventCallback on_event,
                                       RunResources resources = {});
  asio::awaitable<RunResult> resume_async(const std::string& thread_id, const json& resume_value,
                                          const EventCallback& on_event);
  // Called on the thread that calls an asynchronous run of this engine, before the run is made: when
  // the calling work (`lineage`, what it runs inside) holds this engine's worker pool, the pool keeps
  // a thread in place of the calling one, which may wait for the run, until the loan is dropped
  // (TaskRunner::lend_thread). Null otherwise. Throws when no thread can be started.
  std::shared_ptr<void> lend_thread_for_run(const std::shared_ptr<const DispatchLineage>& lineage) const;

  // For the subgraph node `subgraph` (named as messages name it) whose nested graph this is: throws
  // std::runtime_error when its nested run cannot go on from `progress`, what it kept when a stop
  // ended it part-way (a node the graph no longer has, or damage), the nested runs' progress in it
  // included.
  void check_nested_progress(const json& progress, const std::string& subgraph) const;

  // --- thread state -----------------------------------------------------------------------------
  // The latest state in the serialized shape, or nothing without a store or checkpoint.
  std::optional<json> get_state(const std::string& thread_id);
  // Newest first; empty without a store.
  std::vector<Checkpoint> get_state_history(const std::string& thread_id, int limit);
  // {channel: value} through the reducers, saved as a new checkpoint (phase Updated).
  void update_state(const std::string& thread_id, const json& values, const std::string& as_node);
  void update_state_writes(const std::string& thread_id, const std::vector<ChannelWrite>& writes,
                           const std::string& as_node);
  // Copies a checkpoint (the source's latest when checkpoint_id is empty) to new_thread_id and
  // returns the new checkpoint's id.
  std::string fork(const std::string& source_thread_id, const std::string& new_thread_id,
                   const std::string& checkpoint_id);

  // --- tuning -----------------------------------------------------------------------------------
  // < 1 clamps to 1; above kMaxPoolSize std::invalid_argument; refused while a run is in flight. When
  // the pool cannot be started (std::system_error) the previous one stays.
  void set_worker_count(std::size_t n);
  void set_worker_count_auto();
  std::size_t worker_count() const;
  // Replaces the step runner (a worker pool); null restores inline execution.
  void set_task_runner(std::shared_ptr<TaskRunner> runner);
  void set_retry_policy(const RetryPolicy& policy);
  void set_node_retry_policy(const std::string& node_name, const RetryPolicy& policy);
  void set_node_cache_enabled(const std::string& node_name, bool enabled, CacheKeyPolicy policy);
  void clear_node_cache();
  void set_node_cache_max_entries(std::size_t max_entries);
  const NodeCache& node_cache() const;

  // --- attachments ------------------------------------------------------------------------------
  void set_checkpoint_store(std::shared_ptr<CheckpointStore> store);
  std::shared_ptr<CheckpointStore> get_checkpoint_store() const;
  void set_store(std::shared_ptr<Store> store);
  std::shared_ptr<Store> get_store() const;
  void set_tool_gate(ToolGate gate);
  void set_tool_execution_controller(std::shared_ptr<ToolExecutionController> controller);
  void set_hook_runtime(std::shared_ptr<HookRuntime> runtime);
  void set_runtime_interposition(std::shared_ptr<RuntimeInterpositionController> controller);
  void set_lifecycle_listener(std::shared_ptr<LifecycleListener> listener);

  struct Impl;

 private:
  friend struct EngineBuilder;  // the compiler's
  explicit GraphEngine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmar::graph
