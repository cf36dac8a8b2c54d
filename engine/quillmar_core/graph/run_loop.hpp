#pragma once
// The run loop's own parts, shared by its files: run_loop.cpp (the loop, its events, retries and
// cache), run_loop_start.cpp, run_loop_step.cpp and run_loop_finish.cpp.
#include <atomic>
#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "graph/engine_impl.hpp"
#include "graph/run_owner.hpp"
#include "graph/step_logic.hpp"
#include "graph/store_calls.hpp"
#include "quillmar_core/canonical.hpp"
#include "quillmar_core/errors.hpp"
#include "quillmar_core/graph/checkpoint_checks.hpp"
#include "quillmar_core/graph/in_memory_checkpoint_store.hpp"
#include "quillmar_core/graph/messages.hpp"
#include "quillmar_core/graph/node_execution_error.hpp"
#include "quillmar_core/graph/node_interrupt.hpp"
#include "quillmar_core/graph/step_tally.hpp"
#include "quillmar_core/hooks/hook_delivery_queue.hpp"
#include "quillmar_core/hooks/hook_runtime.hpp"
#include "quillmar_core/linked_cancel_token.hpp"
#include "quillmar_core/redact.hpp"
#include "quillmar_core/runtime_context/interposition_controller.hpp"
#include "quillmar_core/text_lookup.hpp"
#include "quillmar_core/wait_watch.hpp"

namespace quillmar::graph::run_loop_detail {

using Clock = std::chrono::steady_clock;

// Checkpoint sources and interrupt kinds (passed as pointers: coroutine parameters).
const char* const kSourceInput = "input";
const char* const kSourceLoop = "loop";
const char* const kKindBefore = "before";
const char* const kKindNode = "node";
const char* const kKindGate = "gate";

inline json interrupt_json(const std::string& reason, json value) {
  json out = json::object();
  json_append_member(out, "reason", reason);
  json_append_member(out, "value", std::move(value));
  return out;
}

struct TaskOutcome {
  bool finished = false;       // result holds the task's result
  bool from_pending = false;   // taken from a pending write of an earlier attempt at this step
  bool ran = false;            // the node ran (or its cached result was replayed): it joins the trace
  NodeResult result;
  std::optional<NodeInterrupt> interrupt;
  std::exception_ptr error;
  json progress;  // what a task its run's stop ended part-way got done (TaskProgress::left)
  std::exception_ptr unkept;  // the write that was to keep its result or progress failed
};

// Whether `error` is a stop of the run rather than a failure of its work: cancellation, deadline,
// budget, or the step ceiling reached in a nested run.
bool is_stop(const std::exception_ptr& error);

// `stop` (a stop of the run) told with what it could not keep: "<stop>; <what><why `lost` failed>"
// (null when `stop` is none of the run's stops).
std::exception_ptr stop_not_keeping(const std::exception_ptr& stop, const std::string& what,
                                    const std::exception_ptr& lost);

// Pending writes that keep the progress of a task its run's stop ended part-way: no writes and no
// sends, and the progress as the command's only member "progress".
PendingWrite progress_write(json progress);
bool is_progress_write(const PendingWrite& write);

// The path a step's task files its result under: "<step>/<index in the frontier>/<node>".
inline std::string task_path(std::int64_t step, std::size_t index, const std::string& node) {
  return std::to_string(step) + "/" + std::to_string(index) + "/" + node;
}

// What the tasks of an unfinished step filed: finished results and the progress of tasks a stop
// ended part-way, by task path.
struct FiledWork {
  std::unordered_map<std::string, NodeResult> results;
  std::unordered_map<std::string, json> progress;
};

// Takes up `write`, filed for a task of the step whose tasks are `frontier` (`tasks`: their indices
// by path), into `filed`; `refused` names the write in the error for a damaged one.
void take_filed(const CompiledGraph& graph, const std::vector<Task>& frontier,
                const std::unordered_map<std::string, std::size_t>& tasks, const PendingWrite& write,
                const std::function<std::string()>& refused, FiledWork& filed);

// Where a nested run goes on from: the progress its subgraph node's task kept (RunLoop::leave_progress).
struct KeptProgress {
  Checkpoint origin;  // its values, versions and frontier
  BarrierState barriers;
  std::int64_t step = 0;
  std::int64_t steps = 0;
  std::vector<Task> frontier;
  FiledWork filed;  // for the step it goes on with
};

// Reads the progress kept by the task of subgraph node `subgraph` (as messages name it) against the
// nested `graph`. Throws naming the subgraph: a node the graph no longer has is a change of the
// graph since the stop; anything else the graph cannot take is damage.
KeptProgress read_kept_progress(const CompiledGraph& graph, const json& progress, const std::string& subgraph);

// What a task of the current step runs with, prepared on the loop's own thread before dispatch.
struct TaskPlan {
  std::string path;       // "<step>/<index>/<node>"
  RunContext ctx;
  GraphState state;
  std::string cache_key;  // empty: not cached
};

// Pause information handed from a step to the loop.
struct Pause {
  std::string node;
  json value;  // {"reason", "value"}
};

// What the engine holds for runs, with what a nested run takes from its parent instead: the
// engine-wide retry policy installed at run time.
inline RunSettings settings_for(const GraphEngine::Impl& impl, const RunRequest& request) {
  RunSettings settings = settings_of(impl, request);
  if (!request.resources.parent_node.empty()) settings.retry_policy = request.resources.retry_policy;
  return settings;
}

class RunLoop {
 public:
  RunLoop(GraphEngine::Impl& impl, RunRequest request);

  asio::awaitable<RunResult> run();

 private:
  // ---- start: the state, the frontier and the input -----------------------------------------
  asio::awaitable<void> start();
  void build_context();
  asio::awaitable<std::optional<Checkpoint>> load_origin();
  void take_owner();
  void continue_run_id(const Checkpoint& origin);
  asio::awaitable<void> admit_input(std::optional<Checkpoint> origin);
  asio::awaitable<void> continue_from(const Checkpoint& origin);
  // Takes up a task's filed result, or its progress, for the step the run goes on with (`tasks`:
  // that step's tasks by path). `refused` names the write in the error for a damaged one.
  void take_filed_result(const std::unordered_map<std::string, std::size_t>& tasks, const PendingWrite& write,
                         const std::function<std::string()>& refused);
  // A nested run goes on from the progress its subgraph node's task left when it stopped.
  void go_on_from(const json& progress);
  // A nested run that a stop ended part-way leaves what it had done to its subgraph node's task.
  void leave_progress();
  // A nested run notes what the tasks of the step its stop cut short got done.
  void keep_stopped_step(std::int64_t step, std::vector<TaskOutcome>& outcomes);

  // ---- one super-step ------------------------------------------------------------------------
  const Task* task_to_pause_before();
  asio::awaitable<void> run_step();
  ChannelTable& writable_table();
  // Notes, before `writes` are applied to `table`, what of its lists they keep.
  void note_kept_items(const ChannelTable& table, const std::vector<ChannelWrite>& writes);
  void plan_task(std::vector<TaskPlan>& plans, std::size_t index, std::int64_t step) const;
  // The id of the frontier's task `index` at `step`: its path under the step's parent checkpoint,
  // or, in a nested run, under the task of its subgraph node.
  std::string task_id(std::int64_t step, std::size_t index) const {
    return (nested_ ? req_.resources.parent_task_id : parent_id_) + "/" + task_path(step, index, frontier_[index].node);
  }
  // The failure the outermost run reports for `failure`.
  std::exception_ptr as_told(const std::exception_ptr& failure) const;
  // "<what> step <n>", and in a nested run " of subgraph '<node>'".
  std::string at_step(const char* what, std::int64_t step) const;
  asio::awaitable<void> run_tasks(const std::vector<std::size_t>& indices, std::int64_t step,
                                  std::vector<TaskPlan>& plans, std::vector<TaskOutcome>& outcomes);
  asio::awaitable<void> run_task(std::size_t index, std::int64_t step, TaskPlan& plan, TaskOutcome& out);
  static std::exception_ptr stop_before(const RunContext& ctx, const std::string& node);
  // Files `write` under `parent` (fenced when the run holds a claim), outliving the run's stop; its
  // waits end at the store's time-out counted from `since`.
  asio::awaitable<void> file_write(const std::string& parent, const PendingWrite& write, Clock::time_point since);
  // Files a task's result or progress under the step's parent checkpoint; a write that fails is
  // noted in `out.unkept` for the step to report.
  asio::awaitable<void> keep_task_work(const PendingWrite& write, TaskOutcome& out);
  // The step's failure when a task's work could not be kept: `failure` (the first task's error in
  // task order, or none), told with what was not kept.
  std::exception_ptr unkept_failure(std::int64_t step, const std::vector<TaskOutcome>& outcomes,
                                    const std::exception_ptr& failure) const;
  // The failure of a step whose checkpoint could not be saved (`failure`), told as the run's stop
  // when the run has stopped meanwhile.
  std::exception_ptr unsaved_failure(std::int64_t step, const std::exception_ptr& failure) const;
  // The run's stop as its next check would throw it (null when it has not stopped).
  std::exception_ptr stop_now(const std::string& where) const;
  asio::awaitable<void> execute_task(const Task& task, TaskPlan& plan, TaskOutcome& out);
  static void report_stop(const RunContext& ctx, const std::string& node, const std::exception_ptr& failure);
  asio::awaitable<void> wait_before_retry(std::chrono::milliseconds delay, const RunContext& ctx);
  void out_of_steps();

  // ---- pauses, checkpoints and the result ----------------------------------------------------
  asio::awaitable<void> pause(CheckpointPhase phase, const std::string& node, json value, const char* kind,
                              std::int64_t step, const std::vector<TaskOutcome>* outcomes = nullptr,
                              json detail = json());
  asio::awaitable<void> save_checkpoint(CheckpointPhase phase, const std::string& current_node, const char* source,
                                        std::int64_t step, json interrupt);
  asio::awaitable<RunResult> finish();
  // Clears the writes filed under `checkpoint_id`, which the checkpoint saved after it superseded:
  // cleanup that never fails the run (writes it leaves stay with that checkpoint, whose step they
  // describe).
  asio::awaitable<void> drop_writes(const std::string& checkpoint_id);
  asio::awaitable<void> report_failure(const std::exception_ptr& failure);

  // ---- lifecycle phases of the run itself (a nested run raises none) -------------------------

  // Every run-level phase is raised only when this holds, so a nested run raises none of them.
  bool observes(LifecyclePhase phase) const { return !nested_ && ctx_.observes(phase); }

  // ---- events, retries, cache ----------------------------------------------------------------

  // Whether this run streams events of `mode`: callers skip building events nobody sees.
  bool streams(StreamMode mode) const { return req_.on_event && has_mode(req_.config.stream_mode, mode); }

  void emit(const GraphEvent& event);
  GraphEvent node_event(GraphEvent::Type type, const std::string& node, json data, const RunContext& ctx,
                        Clock::time_point started) const;
  // `task`: the id of the task whose result the writes are ("" for the input and a resume's answer).
  void apply_and_stream(ChannelTable& table, const std::string& writer, std::vector<ChannelWrite>&& writes,
                        const std::string& task = std::string());
  // Marks a synchronous stretch that may call host code (reducers, conditions) as the run's, so
  // that the run's stop ends the wait for that code.
  RunStopScope calls_for_run() const { return RunStopScope(ctx_.call_stop()); }
  void emit_values();
  RetryPolicy retry_policy_for(const std::string& node) const;
  std::string cache_key_for(const Task& task, const GraphState& state, const RunContext& ctx) const;
  void clear_execution_cache();

  GraphEngine::Impl& impl_;
  RunRequest req_;
  const RunSettings settings_;
  std::shared_ptr<CheckpointStore> store_;
  std::shared_ptr<const RunServices> services_;
  bool nested_ = false;
  std::shared_ptr<HookDeliveryQueue> deliveries_;
  std::shared_ptr<UsageAccumulator> run_usage_;
  std::optional<LinkedCancelToken> stop_;
  RunContext ctx_;
  EventCallback node_sink_;
  RunOwnerSources owner_sources_;  // the thread's recorded owners come from load_origin

  std::shared_ptr<const ChannelTable> table_;
  // The checkpoint the table's lists were read from or last saved as ("" for none), and for each
  // channel written since, how many of its leading items are still that checkpoint's; and the
  // segments the store keeps for that checkpoint's lists, which the next save extends.
  std::string lists_base_;
  std::unordered_map<std::string, std::size_t> kept_items_;
  std::shared_ptr<const StoredLists> base_lists_;
  BarrierState barriers_;
  std::vector<Task> frontier_;
  json resume_detail_;  // the detail of the interrupt this resume answers
  std::string parent_id_;
  std::string next_id_;  // the id the next checkpoint saved takes, when chosen before it is saved
  std::string superseded_;  // a fresh run's predecessor that had work left, whose filed writes go
  std::int64_t step_ = -1;
  std::int32_t steps_run_ = 0;
  std::int64_t running_step_ = -1;  // the step whose tasks are running, -1 between steps
  bool exhausted_ = false;
  std::optional<Pause> pause_;

  FiledWork filed_;  // what the tasks of the step the run goes on with filed
  json stopped_tasks_;  // a nested run: the finished and part-done tasks of the step it stopped in
  std::atomic<bool> filed_writes_{false};  // a task of the current step filed a pending write
  bool skip_before_ = false;
  bool resume_all_ = false;
  std::string resume_node_;

  std::vector<std::string> trace_;
};

}  // namespace quillmar::graph::run_loop_detail
