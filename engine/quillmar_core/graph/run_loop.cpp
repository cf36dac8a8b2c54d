// The bulk-synchronous run loop: prepare the frontier, run its tasks against the step-start state,
// apply their writes in task order, route, checkpoint; repeat until nothing is left, the step limit
// is reached, or the run pauses.
#include <atomic>
#include <algorithm>
#include <chrono>
#include <optional>
#include <random>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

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

namespace quillmar::graph {
namespace {

using Clock = std::chrono::steady_clock;

// Checkpoint sources and interrupt kinds (passed as pointers: coroutine parameters).
const char* const kSourceInput = "input";
const char* const kSourceLoop = "loop";
const char* const kKindBefore = "before";
const char* const kKindNode = "node";
const char* const kKindGate = "gate";

bool admitted(StreamMode mode, const GraphEvent& event) {
  switch (event.type) {
    case GraphEvent::Type::LLM_TOKEN: return has_mode(mode, StreamMode::TOKENS);
    case GraphEvent::Type::CHANNEL_WRITE:
      return has_mode(mode, event.node_name.empty() ? StreamMode::VALUES : StreamMode::UPDATES);
    default: return has_mode(mode, StreamMode::EVENTS);
  }
}

double unit_random() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(-1.0, 1.0)(engine);
}

// A user turn would break the chat order while an assistant message still waits for tool results.
bool awaiting_tool_results(const json& messages) {
  if (!messages.is_array()) return false;
  for (std::size_t i = messages.size(); i-- > 0;) {
    const json& calls = json_member(messages[i], "tool_calls");
    if (json_member(messages[i], "role") != "assistant" || !calls.is_array() || calls.empty()) continue;
    // The ids the later tool messages answer: text ids (all a model writes) as they are, others (a
    // missing id, or a number a caller wrote) through their value keys.
    std::vector<std::string_view> text_answers;
    std::vector<std::string> other_answers;
    for (std::size_t j = i + 1; j < messages.size(); ++j) {
      if (json_member(messages[j], "role") != "tool") continue;
      const json& id = json_member(messages[j], "tool_call_id");
      if (id.is_string()) {
        text_answers.push_back(id.get_ref<const std::string&>());
      } else if (std::string key; append_json_value_key(key, id)) {
        other_answers.push_back(std::move(key));
      }
    }
    const text_lookup::TextSet answered(std::move(text_answers));
    const text_lookup::TextSet answered_other(other_answers);
    for (const auto& call : calls) {
      const json& id = json_member(call, "id");
      std::string key;
      const bool found = id.is_string() ? answered.contains(id.get_ref<const std::string&>())
                                        : append_json_value_key(key, id) && answered_other.contains(key);
      if (!found) return true;
    }
    return false;
  }
  return false;
}

json interrupt_json(const std::string& reason, json value) {
  json out = json::object();
  json_append_member(out, "reason", reason);
  json_append_member(out, "value", std::move(value));
  return out;
}

// The pause a resume answers. A state update made while a run was paused carries that pause's
// interrupt along, so the resume still answers it.
CheckpointPhase answered_phase(CheckpointPhase phase, const std::string& kind) {
  if (phase != CheckpointPhase::Updated) return phase;
  if (kind == kKindBefore) return CheckpointPhase::Before;
  if (kind == "after") return CheckpointPhase::After;
  if (kind == kKindNode || kind == kKindGate) return CheckpointPhase::NodeInterrupt;
  return phase;
}

// A checkpoint with nothing left to run and no pause to answer: the end of a finished run.
bool run_finished_at(const Checkpoint& checkpoint) {
  const json& interrupt = json_member(checkpoint.metadata, "interrupt");
  const json& kind = json_member(interrupt, "kind");
  const CheckpointPhase phase =
      answered_phase(checkpoint.interrupt_phase, kind.is_string() ? kind.get<std::string>() : std::string());
  return checkpoint.next_nodes.empty() && (phase == CheckpointPhase::Completed || phase == CheckpointPhase::Updated);
}

struct TaskOutcome {
  bool finished = false;       // result holds the task's result
  bool from_pending = false;   // taken from a pending write of an earlier attempt at this step
  bool ran = false;            // the node ran (or its cached result was replayed): it joins the trace
  NodeResult result;
  std::optional<NodeInterrupt> interrupt;
  std::exception_ptr error;
};

// The path a step's task files its result under: "<step>/<index in the frontier>/<node>".
std::string task_path(std::int64_t step, std::size_t index, const std::string& node) {
  return std::to_string(step) + "/" + std::to_string(index) + "/" + node;
}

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
RunSettings settings_for(const GraphEngine::Impl& impl, const RunRequest& request) {
  RunSettings settings = settings_of(impl, request);
  if (!request.resources.parent_node.empty()) settings.retry_policy = request.resources.retry_policy;
  return settings;
}

class RunLoop {
 public:
  RunLoop(GraphEngine::Impl& impl, RunRequest request)
      : impl_(impl), req_(std::move(request)), settings_(settings_for(impl, req_)) {}

  asio::awaitable<RunResult> run() {
    std::exception_ptr failure;
    std::optional<RunResult> result;
    try {
      co_await start();
      while (!pause_ && !frontier_.empty()) {
        if (steps_run_ >= req_.config.max_steps) {
          exhausted_ = true;
          break;
        }
        // Nested runs' steps count against the outermost run's ceiling too.
        if (!ctx_.steps->reserve()) {
          out_of_steps();
          break;
        }
        StepTally::Held held(*ctx_.steps);
        ctx_.check_stop(("before step " + std::to_string(step_ + 1)).c_str());
        if (const Task* task = task_to_pause_before()) {
          co_await pause(CheckpointPhase::Before, task->node, interrupt_json("interrupt_before", json()), kKindBefore,
                         step_);
          break;
        }
        const std::int32_t completed = steps_run_;
        co_await run_step();
        if (steps_run_ > completed) held.complete();
        if (exhausted_) break;  // a nested run reached the ceiling
      }
      // A run that stopped meanwhile keeps the steps that finished but never reports success.
      if (ctx_.stopped()) ctx_.check_stop("at the end of the run");
      result = co_await finish();
    } catch (...) {
      failure = std::current_exception();
    }
    clear_execution_cache();
    if (failure) co_await report_failure(failure);
    // Observational hooks of this run are delivered before it returns (a nested run's parent waits),
    // but only until it is stopped (its deadline, its cancel token, Ctrl-C): it then ends at once,
    // with its own failure or else with that stop, and they are delivered without it.
    if (!nested_ && deliveries_ && !deliveries_->idle()) {
      // Made apart from its co_await: GCC 12 may destroy a co_await expression's temporaries (here
      // the token's copy) twice.
      asio::awaitable<void> drained = deliveries_->drain(ctx_.cancel_token);
      co_await std::move(drained);
      if (!failure && ctx_.stopped()) ctx_.check_stop("at the end of the run");
    }
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*result);
  }

 private:
  // ---- start: the state, the frontier and the input -----------------------------------------

  asio::awaitable<void> start() {
    if (!req_.config.input.is_null() && !req_.config.input.is_object())
      throw std::invalid_argument("RunConfig.input must be an object (or None for no input)");
    store_ = settings_.checkpoint_store;
    run_usage_ = std::make_shared<UsageAccumulator>(req_.config.usage);
    services_ = settings_.services ? settings_.services : std::make_shared<const RunServices>();
    const RunResources& resources = req_.resources;
    nested_ = !resources.parent_node.empty();
    if (resources.lifecycle && !nested_) {
      auto services = std::make_shared<RunServices>(*services_);
      services->lifecycle = resources.lifecycle;
      services_ = services;
    }
    // A nested run is under its parent's gate, tool controller, hooks and interposition.
    if (nested_ && resources.services) services_ = resources.services;
    if (nested_) {
      deliveries_ = resources.hook_deliveries;
    } else if (services_->hook_runtime) {
      deliveries_ = HookDeliveryQueue::create();
    }
    build_context();
    ctx_.check_stop("run start");

    std::optional<Checkpoint> origin;  // a fresh run without a store starts from nothing
    if (store_ || req_.kind != RunRequest::Kind::Fresh) origin = co_await load_origin();
    take_owner();
    if (origin) continue_run_id(*origin);
    if (req_.kind == RunRequest::Kind::Fresh) {
      co_await admit_input(origin);
    } else {
      co_await continue_from(*origin);
    }
  }

  void build_context() {
    const RunConfig& config = req_.config;
    const RunMetadata& metadata = req_.metadata;
    // Every wait of the run watches one token, which the deadline cancels as the caller's token does.
    stop_.emplace(std::vector<std::shared_ptr<CancelToken>>{config.cancel_token, req_.resources.stop_token,
                                                            req_.watch_stop},
                  metadata.deadline);
    ctx_.cancel_token = stop_->token();
    ctx_.given_cancel_token = config.cancel_token;
    ctx_.only_signals_stop = !config.cancel_token && !metadata.deadline && !metadata.budget_cancel_token &&
                             (!req_.resources.stop_token || req_.resources.stop_token_only_signals);
    ctx_.model_token_budget = config.model_token_budget;
    ctx_.run_id = nested_ && !req_.resources.run_id.empty() ? req_.resources.run_id
                  : metadata.run_id.empty()                      ? uuid_v7()
                                                                 : metadata.run_id;
    ctx_.budget_cancel_token = metadata.budget_cancel_token;
    ctx_.deadline = metadata.deadline;
    ctx_.trace_id = metadata.trace_id;
    ctx_.thread_id = config.thread_id;
    ctx_.stream_mode = config.stream_mode;
    ctx_.store = req_.resources.store ? req_.resources.store : config.store ? config.store : settings_.store;
    ctx_.owner_scope = metadata.owner_scope;
    ctx_.usage = run_usage_;
    ctx_.services = services_;
    ctx_.graph_name = impl_.graph.name;
    if (nested_) ctx_.phase_node_prefix = req_.resources.parent_node + "/";
    ctx_.hook_deliveries = deliveries_;
    ctx_.graph = &impl_.graph;
    ctx_.steps = req_.resources.steps ? req_.resources.steps : std::make_shared<StepTally>(config.max_steps);
    ctx_.retry_policy = settings_.retry_policy;
    if (req_.on_event) {
      node_sink_ = [this](const GraphEvent& event) { emit(event); };
    }
  }

  asio::awaitable<std::optional<Checkpoint>> load_origin() {
    const std::string& thread = req_.config.thread_id;
    switch (req_.kind) {
      case RunRequest::Kind::Fresh: {
        if (!store_) co_return std::nullopt;
        auto latest = co_await await_store(ctx_, [&] { return store_->load_latest_async(thread); });
        if (req_.fence && latest) req_.fence->head = latest->id;
        if (latest) {
          owner_sources_.recorded.push_back(recorded_owner_scope(*latest));
          parent_id_ = latest->id;
          step_ = latest->step;
          // Work was left to do: a step may have filed results under it before it stopped.
          if (!latest->next_nodes.empty()) superseded_ = latest->id;
        }
        co_return req_.config.resume_if_exists ? latest : std::nullopt;
      }
      case RunRequest::Kind::Resume: {
        if (!store_) throw std::runtime_error("resume: the engine has no checkpoint store");
        auto latest = co_await await_store(ctx_, [&] { return store_->load_latest_async(thread); });
        if (!latest) throw std::runtime_error("resume: thread " + quote_text(thread) + " has no checkpoint");
        if (req_.fence) req_.fence->head = latest->id;
        owner_sources_.recorded.push_back(recorded_owner_scope(*latest));
        if (run_finished_at(*latest))
          throw std::runtime_error("resume: thread " + quote_text(thread) +
                                   " has finished: it is neither paused nor stopped with work left; start a new run "
                                   "on it with run()");
        co_return latest;
      }
      case RunRequest::Kind::ResumeFrom: {
        if (!store_) throw std::runtime_error("resume_from: the engine has no checkpoint store");
        auto exact = co_await await_store(ctx_, [&] { return store_->load_by_id_async(req_.checkpoint_id); });
        if (!exact) throw std::runtime_error("resume_from: checkpoint " + quote_text(req_.checkpoint_id) +
                                             " does not exist");
        if (!thread.empty() && exact->thread_id != thread)
          throw std::runtime_error("resume_from: checkpoint " + quote_text(req_.checkpoint_id) + " belongs to thread " +
                                   quote_text(exact->thread_id) + ", not " + quote_text(thread));
        req_.config.thread_id = ctx_.thread_id = exact->thread_id;
        // The branch grows from an earlier checkpoint onto the thread as it stands now: its writes
        // expect the thread's newest checkpoint, and the owner recorded there holds the thread.
        auto newest = co_await await_store(ctx_, [&] { return store_->load_latest_async(exact->thread_id); });
        if (req_.fence) req_.fence->head = newest ? newest->id : std::string();
        if (newest) owner_sources_.recorded.push_back(recorded_owner_scope(*newest));
        owner_sources_.recorded.push_back(recorded_owner_scope(*exact));
        co_return exact;
      }
    }
    co_return std::nullopt;
  }

  // The run's one owner, fixed here before anything of the run is raised or written (a nested run
  // is part of its parent's run and keeps the parent's owner).
  void take_owner() {
    owner_sources_.named = req_.metadata.owner_scope;
    const auto& controller = services_->runtime_interposition;
    if (controller && !nested_)
      owner_sources_.serving = req_.serving_owner ? *req_.serving_owner : controller->activated_owner();
    ctx_.owner_scope = decide_run_owner(owner_sources_, operation_name(req_), req_.config.thread_id);
  }

  // A resume is the paused run itself and keeps its run id, unless the caller names one.
  void continue_run_id(const Checkpoint& origin) {
    const json& run_id = json_member(origin.metadata, "run_id");
    if (req_.kind != RunRequest::Kind::Fresh && req_.metadata.run_id.empty() && run_id.is_string() &&
        !run_id.get_ref<const std::string&>().empty())
      ctx_.run_id = run_id.get<std::string>();
  }

  asio::awaitable<void> admit_input(const std::optional<Checkpoint>& origin) {
    const CompiledGraph& graph = impl_.graph;
    auto table = std::make_shared<ChannelTable>(origin ? channels_from_checkpoint(graph, *origin)
                                                       : initial_channels(graph));
    std::vector<ChannelWrite> writes;
    if (req_.config.input.is_object()) {
      for (const auto& [channel, value] : req_.config.input.items()) {
        if (!graph.find_channel(channel))
          throw std::invalid_argument("RunConfig.input names undeclared channel " + quote_text(channel));
        writes.push_back(ChannelWrite{channel, value, ChannelWrite::REDUCE});
      }
    }
    if (observes(LifecyclePhase::MessageAdmitted)) {
      json admitted = phase_data(2);
      json_append_member(admitted, "input", req_.config.input);
      json_append_member(admitted, "mode", "run");
      if (ctx_.fires(LifecyclePhase::MessageAdmitted, admitted)) {
        asio::awaitable<void> raised = ctx_.raise_phase(LifecyclePhase::MessageAdmitted, std::move(admitted));
        co_await std::move(raised);
      }
    }
    apply_and_stream(*table, kStartNode, std::move(writes));
    table_ = table;
    frontier_ = next_tasks(graph, edge_targets(graph, kStartNode, GraphState(table_)), {});
    ++step_;
    if (store_) {
      const std::string start_node = kStartNode;
      json no_interrupt;
      co_await save_checkpoint(CheckpointPhase::Completed, start_node, kSourceInput, step_, std::move(no_interrupt));
    }
    // The new input starts afresh: what an unfinished step filed under the old latest is dropped.
    if (!superseded_.empty()) co_await drop_writes(superseded_);
    emit_values();
  }

  asio::awaitable<void> continue_from(const Checkpoint& origin) {
    const CompiledGraph& graph = impl_.graph;
    parent_id_ = origin.id;
    step_ = origin.step;
    barriers_ = origin.barrier_state;
    frontier_ = tasks_from_checkpoint(origin);
    for (const auto& task : frontier_) {
      if (!graph.find_node(task.node))
        throw std::runtime_error(std::string(operation_name(req_)) + ": " + store_->name() + ": stored " +
                                 checkpoint_label(origin.id, origin.thread_id) + " names node " +
                                 quote_text(task.node) + " in its frontier, which the graph does not have");
    }
    auto table = std::make_shared<ChannelTable>(channels_from_checkpoint(graph, origin));
    if (observes(LifecyclePhase::MessageAdmitted)) {
      json admitted = phase_data(3);
      json_append_member(admitted, "resume_value", req_.resume_value);
      json_append_member(admitted, "checkpoint_id", origin.id);
      json_append_member(admitted, "mode", req_.kind == RunRequest::Kind::Resume ? "resume" : "resume_from");
      if (ctx_.fires(LifecyclePhase::MessageAdmitted, admitted)) {
        asio::awaitable<void> raised = ctx_.raise_phase(LifecyclePhase::MessageAdmitted, std::move(admitted));
        co_await std::move(raised);
      }
    }

    std::vector<PendingWrite> filed = co_await await_store(ctx_, [&] {
      return store_->get_writes_async(origin.thread_id, origin.id);
    });
    if (!filed.empty()) {
      std::unordered_map<std::string, std::size_t> tasks;  // the next step's tasks by path
      for (std::size_t i = 0; i < frontier_.size(); ++i) tasks.emplace(task_path(step_ + 1, i, frontier_[i].node), i);
      for (const auto& write : filed) take_filed_result(origin, tasks, write);
    }

    const json& interrupt = json_member(origin.metadata, "interrupt");
    const std::string kind = json_member(interrupt, "kind").is_string() ? json_member(interrupt, "kind").get<std::string>() : "";
    const CheckpointPhase phase = answered_phase(origin.interrupt_phase, kind);
    const bool paused = phase != CheckpointPhase::Completed && phase != CheckpointPhase::Updated;
    // The node a pause is answered at: one the graph has, or the answer would go to no task.
    if (paused && phase != CheckpointPhase::After && !origin.current_node.empty() &&
        !graph.find_node(origin.current_node))
      throw std::runtime_error(std::string(operation_name(req_)) + ": " + store_->name() + ": stored " +
                               checkpoint_label(origin.id, origin.thread_id) + " is paused at node " +
                               quote_text(origin.current_node) + ", which the graph does not have");
    // A resume never pauses again at the interrupt it answers, nor before a step that had started.
    skip_before_ = phase == CheckpointPhase::Before || phase == CheckpointPhase::NodeInterrupt || !pending_.empty();
    if (phase == CheckpointPhase::After) {
      resume_all_ = true;
    } else if (paused) {
      resume_node_ = origin.current_node;
      resume_detail_ = json_member(interrupt, "detail");
    }
    if (phase == CheckpointPhase::NodeInterrupt && kind == "node" && !req_.resume_value.is_null() &&
        graph.find_channel("messages") && !awaiting_tool_results(table->slots.at("messages").value)) {
      ChatMessage answer;
      answer.role = "user";
      answer.content = req_.resume_value.is_string() ? req_.resume_value.get<std::string>()
                                                     : canonical_json(req_.resume_value);
      std::vector<ChannelWrite> writes{ChannelWrite{"messages", json::array({message_to_json(answer)}), ChannelWrite::REDUCE}};
      apply_and_stream(*table, "__resume__", std::move(writes));
    }
    table_ = table;
  }

  // Keeps a finished task's filed result for the resumed step: it must be a result the loop files,
  // one per task of the step the checkpoint goes on with, that the graph can take.
  void take_filed_result(const Checkpoint& origin, const std::unordered_map<std::string, std::size_t>& tasks,
                         const PendingWrite& write) {
    const auto refuse = [&](const std::string& flaw) {
      throw std::runtime_error(std::string(operation_name(req_)) + ": " + store_->name() + ": stored " +
                               pending_write_label(write.task_id, origin.id, origin.thread_id) +
                               " is damaged: " + flaw);
    };
    auto task = tasks.find(write.task_path);
    if (task == tasks.end()) refuse("its task " + quote_text(write.task_path) + " is none of the checkpoint's next tasks");
    const std::string& node = frontier_[task->second].node;
    if (write.node_name != node)
      refuse("its node " + quote_text(write.node_name) + " is not its task's node " + quote_text(node));
    NodeResult result;
    try {
      result = filed_result(write);
      check_result(impl_.graph, write.node_name, result);
    } catch (const std::runtime_error& error) {
      refuse(error.what());
    }
    if (!pending_.emplace(write.task_path, std::move(result)).second)
      refuse("another write is filed for its task " + quote_text(write.task_path));
  }

  // ---- one super-step ------------------------------------------------------------------------

  // The first task of the frontier that the graph pauses before, if any; a resume skips this once.
  const Task* task_to_pause_before() {
    const bool skip = skip_before_;
    skip_before_ = false;
    if (skip) return nullptr;
    for (const auto& task : frontier_)
      if (impl_.graph.index.interrupt_before.count(task.node)) return &task;
    return nullptr;
  }

  asio::awaitable<void> run_step() {
    const CompiledGraph& graph = impl_.graph;
    const std::int64_t step = step_ + 1;
    running_step_ = step;
    std::vector<TaskOutcome> outcomes(frontier_.size());
    std::vector<TaskPlan> plans;
    plans.reserve(frontier_.size());
    for (std::size_t i = 0; i < frontier_.size(); ++i) plan_task(plans, i, step);

    // A task whose cache key repeats an earlier one of this step waits for that task and then
    // replays its cached result; every other task runs at once.
    std::vector<std::size_t> first, repeats;
    std::unordered_set<std::string> keys;
    for (std::size_t i = 0; i < plans.size(); ++i)
      (plans[i].cache_key.empty() || keys.insert(plans[i].cache_key).second ? first : repeats).push_back(i);
    co_await run_tasks(first, step, plans, outcomes);
    const bool stopped = std::any_of(outcomes.begin(), outcomes.end(),
                                     [](const TaskOutcome& o) { return o.error || o.interrupt; });
    if (!repeats.empty() && !stopped) co_await run_tasks(repeats, step, plans, outcomes);
    resume_node_.clear();
    resume_detail_ = json();
    resume_all_ = false;
    // The trace follows task order, whichever thread finished first.
    for (std::size_t i = 0; i < outcomes.size(); ++i)
      if (outcomes[i].ran) trace_.push_back(frontier_[i].node);

    for (auto& outcome : outcomes) {
      if (!outcome.error) continue;
      if (!is_step_ceiling(outcome.error)) std::rethrow_exception(outcome.error);
      // A nested run reached the ceiling: the step does not complete, as at this run's own limit.
      out_of_steps();
      running_step_ = -1;
      co_return;
    }
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      if (!outcomes[i].interrupt) continue;
      const NodeInterrupt& interrupt = *outcomes[i].interrupt;
      const char* kind = interrupt.source() == NodeInterrupt::Source::ToolGate ? kKindGate : kKindNode;
      json value = interrupt_json(interrupt.reason(), interrupt.value());
      json detail = interrupt.detail();
      co_await pause(CheckpointPhase::NodeInterrupt, frontier_[i].node, std::move(value), kind, step_, &outcomes,
                     std::move(detail));
      co_return;
    }

    // Merge in task order, then route on the merged state. The tasks' views of the step-start state
    // go first, so that the table is usually changed in place.
    plans.clear();
    ChannelTable& merged = writable_table();
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      NodeResult& result = outcomes[i].result;  // its writes are not needed after the merge
      apply_and_stream(merged, frontier_[i].node, std::move(result.writes));
      if (result.command) apply_and_stream(merged, frontier_[i].node, std::move(result.command->updates));
    }
    const GraphState merged_state(table_);
    std::vector<std::string> reached;
    std::vector<Send> sends;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      const std::string& node = frontier_[i].node;
      NodeResult& result = outcomes[i].result;
      if (result.command && !result.command->goto_node.empty()) {
        reached.push_back(result.command->goto_node);
      } else {
        for (auto& target : edge_targets(graph, node, merged_state)) reached.push_back(std::move(target));
      }
      for (auto& join : record_barrier_arrival(graph, barriers_, node)) reached.push_back(std::move(join));
      for (auto& send : result.sends) {
        sends.push_back(std::move(send));  // the result is done with after routing
        sends.back().origin_task = parent_id_ + "/" + std::to_string(step) + "/" + std::to_string(i) + "/" + node;
      }
    }
    std::vector<Task> next = next_tasks(graph, reached, sends);

    std::string paused_after;
    for (const auto& task : frontier_)
      if (graph.index.interrupt_after.count(task.node)) {
        paused_after = task.node;
        break;
      }
    const std::string step_parent = parent_id_;
    frontier_ = std::move(next);
    step_ = step;
    ++steps_run_;
    if (!paused_after.empty()) {
      pause_ = Pause{paused_after, interrupt_json("interrupt_after", json())};
      json interrupt = pause_->value;
      json_append_member(interrupt, "kind", "after");
      if (store_) co_await save_checkpoint(CheckpointPhase::After, paused_after, kSourceLoop, step, std::move(interrupt));
    } else if (store_) {
      const std::string last = trace_.empty() ? std::string() : trace_.back();
      json no_interrupt;
      co_await save_checkpoint(CheckpointPhase::Completed, last, kSourceLoop, step, std::move(no_interrupt));
    }
    const bool filed = filed_writes_.exchange(false, std::memory_order_relaxed) || !pending_.empty();
    if (store_ && !step_parent.empty() && filed) co_await await_store(ctx_, [&] {
      return store_->clear_writes_async(req_.config.thread_id, step_parent);
    });
    pending_.clear();
    running_step_ = -1;
    emit_values();
    if (pause_) emit(GraphEvent{GraphEvent::Type::INTERRUPT, pause_->node, pause_->value});
  }

  // The current table, made writable: in place when nothing else holds it (no node kept a view of
  // it), else as a copy that becomes the current table.
  ChannelTable& writable_table() {
    if (table_.use_count() != 1) table_ = std::make_shared<ChannelTable>(*table_);
    // Every table of a run is created non-const (make_shared<ChannelTable>).
    return const_cast<ChannelTable&>(*table_);
  }

  // Appends the plan of the frontier's task `index` to `plans`.
  void plan_task(std::vector<TaskPlan>& plans, std::size_t index, std::int64_t step) const {
    const Task& task = frontier_[index];
    TaskPlan& plan = plans.emplace_back(task_path(step, index, task.node), ctx_,
                                        GraphState(table_, task.from_send ? task.input : json()));
    plan.ctx.step = static_cast<std::int32_t>(step);
    plan.ctx.node_name = task.node;
    plan.ctx.task_id = parent_id_ + "/" + plan.path;
    if (resume_all_ || (!resume_node_.empty() && resume_node_ == task.node)) {
      plan.ctx.resume_value = req_.resume_value;
      plan.ctx.interrupt_detail = resume_detail_;
    }
    if (!pending_.count(plan.path)) plan.cache_key = cache_key_for(task, plan.state, plan.ctx);
  }

  // Runs the listed tasks through the engine's task runner; a job's escaped exception becomes its
  // task's error. Without a runner of the engine's own they run here, one after another.
  asio::awaitable<void> run_tasks(const std::vector<std::size_t>& indices, std::int64_t step,
                                  std::vector<TaskPlan>& plans, std::vector<TaskOutcome>& outcomes) {
    if (indices.empty()) co_return;
    if (!settings_.task_runner) {
      for (std::size_t i : indices) {
        try {
          co_await run_task(i, step, plans[i], outcomes[i]);
        } catch (...) {
          if (!outcomes[i].error) outcomes[i].error = std::current_exception();
        }
      }
      co_return;
    }
    TaskRunner& runner = *settings_.task_runner;
    std::vector<std::function<asio::awaitable<void>()>> jobs;
    jobs.reserve(indices.size());
    for (std::size_t i : indices)
      jobs.push_back([this, i, step, &plans, &outcomes]() { return run_task(i, step, plans[i], outcomes[i]); });
    // An asynchronous run shares its driving thread with every other one: its tasks, a lone one
    // included, go to threads of their own.
    std::vector<std::exception_ptr> crashed;
    if (req_.shared_thread) {
      crashed = co_await runner.run_all_off_thread(std::move(jobs));
    } else {
      crashed = co_await runner.run_all(std::move(jobs));
    }
    for (std::size_t j = 0; j < indices.size(); ++j)
      if (crashed[j] && !outcomes[indices[j]].error) outcomes[indices[j]].error = crashed[j];
  }

  // Runs on a worker thread when the engine has a pool: reads only what the step does not change.
  asio::awaitable<void> run_task(std::size_t index, std::int64_t step, TaskPlan& plan, TaskOutcome& out) {
    const Task& task = frontier_[index];
    if (auto pending = pending_.find(plan.path); pending != pending_.end()) {
      out.result = std::move(pending->second);
      out.finished = out.from_pending = true;
      co_return;
    }
    try {
      co_await execute_task(task, plan, out);
    } catch (...) {
      out.error = std::current_exception();
    }
    // A step of one task needs no pending write: its checkpoint follows at once, and a resume after a
    // crash in between re-runs that single task anyway.
    if (!out.finished || !store_ || parent_id_.empty() || frontier_.size() < 2) co_return;
    filed_writes_.store(true, std::memory_order_relaxed);
    PendingWrite write;
    write.task_id = plan.ctx.task_id;
    write.task_path = plan.path;
    write.node_name = task.node;
    write.writes = writes_json(out.result.writes);
    write.command = command_json(out.result.command);
    write.sends = sends_json(out.result.sends);
    write.step = step;
    write.timestamp = now_ms();
    co_await file_write(parent_id_, write);
  }

  // Files a task's finished write under `parent`, fenced when the run holds a claim.
  asio::awaitable<void> file_write(const std::string& parent, const PendingWrite& write) {
    if (req_.fence) {
      co_await await_store(ctx_, [&] {
        return store_->put_writes_fenced_async(req_.config.thread_id, parent, write, *req_.fence);
      });
    } else {
      co_await await_store(ctx_, [&] { return store_->put_writes_async(req_.config.thread_id, parent, write); });
    }
  }

  asio::awaitable<void> execute_task(const Task& task, TaskPlan& plan, TaskOutcome& out) {
    RunContext& ctx = plan.ctx;  // the task's own: its attempt counts here
    const GraphState& state = plan.state;
    ctx.check_stop(("before node " + quote_text(task.node)).c_str());

    const std::string& cache_key = plan.cache_key;
    if (!cache_key.empty()) {
      if (auto hit = impl_.cache.lookup(cache_key)) {
        out.result = std::move(*hit);
        out.finished = out.ran = true;
        co_return;
      }
    }

    GraphNode& node = *impl_.nodes.at(task.node);
    const RetryPolicy policy = retry_policy_for(task.node);
    for (int attempt = 1;; ++attempt) {
      ctx.attempt = attempt;
      // Node events are built only for a stream that shows them; the clock is read only for durations.
      const auto started = streams(StreamMode::DEBUG) ? Clock::now() : Clock::time_point();
      if (streams(StreamMode::EVENTS)) emit(node_event(GraphEvent::Type::NODE_START, task.node, json::object(), ctx, started));
      std::exception_ptr failure;
      bool blocked = false;  // a fail-closed hook or a boundary stopped the node: never retried
      try {
        NodeResult result = co_await node.run(NodeInput{state, ctx, req_.on_event ? &node_sink_ : nullptr});
        check_result(impl_.graph, task.node, result);
        out.result = std::move(result);
      } catch (const NodeInterrupt& interrupt) {
        out.interrupt = interrupt;
        out.ran = true;
        co_return;
      } catch (const CancelledError&) {
        report_stop(ctx, task.node, std::current_exception());
        throw;
      } catch (const StepCeilingReached&) {
        throw;  // not the node's failure: never retried
      } catch (const HookBoundaryBlocked&) {
        failure = std::current_exception();
        blocked = true;
      } catch (const BoundaryError&) {
        failure = std::current_exception();
        blocked = true;
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) report_stop(ctx, task.node, failure);
      if (!failure) {
        out.finished = out.ran = true;
        if (streams(StreamMode::EVENTS)) {
          json data = json::object();
          json channels = json::array();
          for (const auto& write : out.result.writes) channels.push_back(write.channel);
          json_append_member(data, "channels", std::move(channels));
          emit(node_event(GraphEvent::Type::NODE_END, task.node, std::move(data), ctx, started));
        }
        if (!cache_key.empty()) impl_.cache.insert(cache_key, out.result);
        co_return;
      }
      if (attempt > policy.max_retries || blocked) {
        out.ran = true;
        NodeExecutionError error(task.node, attempt, failure);
        if (streams(StreamMode::EVENTS))
          emit(node_event(GraphEvent::Type::ERROR, task.node,
                          json{{"error", redact_error_text(error.what())}, {"attempts", attempt}}, ctx,
                          started));
        throw error;
      }
      co_await wait_before_retry(policy.delay_for(attempt, unit_random()), ctx);
    }
  }

  // A node that fails once its run has stopped (cancelled, or past its deadline) failed because the
  // run stopped: the run reports the stop, unless the failure already names one.
  static void report_stop(const RunContext& ctx, const std::string& node, const std::exception_ptr& failure) {
    if (!ctx.stopped()) return;
    try {
      std::rethrow_exception(failure);
    } catch (const CancelledError& e) {
      const std::string_view what = e.what();
      for (std::string_view named : {"run cancelled", "deadline exceeded", "budget exhausted"})
        if (what.starts_with(named)) return;
    } catch (...) {
    }
    ctx.check_stop(("while node '" + node + "' ran").c_str());
  }

  asio::awaitable<void> wait_before_retry(std::chrono::milliseconds delay, const RunContext& ctx) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto until = Clock::now() + delay;
    for (auto now = Clock::now(); now < until; now = Clock::now()) {
      ctx.check_stop(("retry wait of node " + quote_text(ctx.node_name)).c_str());
      timer.expires_after(std::min<Clock::duration>(until - now, std::chrono::milliseconds(20)));
      co_await timer.async_wait(asio::use_awaitable);
    }
    ctx.check_stop(("retry of node " + quote_text(ctx.node_name)).c_str());
  }

  // The steps of the outermost run and those nested in it reached its ceiling: it ends as at its own
  // max_steps, and a nested run hands that up through its subgraph node.
  void out_of_steps() {
    if (!nested_) {
      exhausted_ = true;
      return;
    }
    throw StepCeilingReached("subgraph " + quote_text(req_.resources.parent_node) +
                             ": the run it is part of has taken its " + std::to_string(ctx_.steps->limit()) +
                             " steps (nested steps included)");
  }

  // ---- pauses, checkpoints and the result ----------------------------------------------------

  asio::awaitable<void> pause(CheckpointPhase phase, const std::string& node, json value, const char* kind,
                              std::int64_t step, const std::vector<TaskOutcome>* outcomes = nullptr,
                              json detail = json()) {
    json interrupt = value;
    json_append_member(interrupt, "kind", kind);
    if (!detail.is_null()) json_append_member(interrupt, "detail", std::move(detail));
    const std::string step_parent = parent_id_;
    pause_ = Pause{node, std::move(value)};
    if (store_) co_await save_checkpoint(phase, node, kSourceLoop, step, std::move(interrupt));
    // Finished siblings of an interrupted step keep their results for the resume, under the pause.
    if (outcomes && store_ && !step_parent.empty()) {
      std::vector<PendingWrite> filed = co_await await_store(ctx_, [&] {
        return store_->get_writes_async(req_.config.thread_id, step_parent);
      });
      for (const auto& write : filed) co_await file_write(parent_id_, write);
      if (!filed.empty()) co_await await_store(ctx_, [&] {
        return store_->clear_writes_async(req_.config.thread_id, step_parent);
      });
    }
    emit(GraphEvent{GraphEvent::Type::INTERRUPT, node, pause_->value});
  }

  // Saves a checkpoint of the run in its store. Callers check for a store first, which spares a run
  // without one the coroutine.
  asio::awaitable<void> save_checkpoint(CheckpointPhase phase, const std::string& current_node, const char* source,
                                        std::int64_t step, json interrupt) {
    if (!store_) co_return;
    Checkpoint checkpoint;
    checkpoint.id = Checkpoint::generate_id();
    checkpoint.thread_id = req_.config.thread_id;
    checkpoint.channel_values = channel_values_json(*table_);
    checkpoint.channel_versions = channel_versions_json(*table_);
    checkpoint.parent_id = parent_id_;
    checkpoint.current_node = current_node;
    checkpoint.next_nodes = task_names(frontier_);
    checkpoint.interrupt_phase = phase;
    checkpoint.barrier_state = barriers_;
    json metadata = json::object();
    metadata.get_ref<json::object_t&>().reserve(7);
    json_append_member(metadata, "source", source);
    json_append_member(metadata, "step", step);
    json_append_member(metadata, "run_id", ctx_.run_id);
    if (!ctx_.owner_scope.empty()) json_append_member(metadata, "owner_scope", ctx_.owner_scope);
    if (json frontier = frontier_json(frontier_); !frontier.is_null()) json_append_member(metadata, "frontier", std::move(frontier));
    if (!interrupt.is_null()) json_append_member(metadata, "interrupt", std::move(interrupt));
    if (!req_.resources.checkpoint_metadata.is_null())
      json_append_member(metadata, "program", req_.resources.checkpoint_metadata);
    checkpoint.metadata = std::move(metadata);
    checkpoint.step = step;
    checkpoint.timestamp = now_ms();
    if (req_.fence) {
      co_await await_store(ctx_, [&] { return store_->save_fenced_async(checkpoint, *req_.fence); });
    } else {
      co_await await_store(ctx_, [&] { return store_->save_async(checkpoint); });
    }
    parent_id_ = checkpoint.id;
    if (observes(LifecyclePhase::CheckpointPublished)) {
      // The saved checkpoint is done with: its members move into the phase's data.
      json next_nodes = json::array();
      for (auto& name : checkpoint.next_nodes) next_nodes.push_back(std::move(name));
      json published = phase_data(6);
      json_append_member(published, "checkpoint_id", std::move(checkpoint.id));
      json_append_member(published, "step", step);
      json_append_member(published, "phase", static_cast<int>(phase));
      json_append_member(published, "parent_id", std::move(checkpoint.parent_id));
      json_append_member(published, "next_nodes", std::move(next_nodes));
      json_append_member(published, "source", source);
      if (ctx_.fires(LifecyclePhase::CheckpointPublished, published)) {
        asio::awaitable<void> raised = ctx_.raise_phase(LifecyclePhase::CheckpointPublished, std::move(published));
        co_await std::move(raised);
      }
    }
  }

  asio::awaitable<RunResult> finish() {
    RunResult result;
    json output = take_state_json(writable_table());
    json marker = json::object();
    json_append_member(marker, "max_steps_exhausted", exhausted_);
    json_append_member(marker, "steps", steps_run_);
    json_append_member(output, "_quillmar", std::move(marker));
    result.output = std::move(output);
    if (pause_) {
      result.interrupted = true;
      result.interrupt_node = pause_->node;
      result.interrupt_value = pause_->value;
    }
    result.checkpoint_id = store_ ? parent_id_ : std::string();
    result.execution_trace = std::move(trace_);
    result.usage = run_usage_->snapshot();
    if (observes(LifecyclePhase::BeforeTerminalPublication)) {
      json terminal = phase_data(6);
      json_append_member(terminal, "interrupted", result.interrupted);
      json_append_member(terminal, "steps", steps_run_);
      json_append_member(terminal, "checkpoint_id", result.checkpoint_id);
      json_append_member(terminal, "interrupt_node", result.interrupt_node);
      json_append_member(terminal, "max_steps_exhausted", exhausted_);
      // The output is lent to the phase's data and copied only when someone will see it.
      json_append_member(terminal, "output", std::move(result.output));
      json& lent = terminal.get_ref<json::object_t&>().back().second;
      if (ctx_.fires(LifecyclePhase::BeforeTerminalPublication, terminal)) {
        result.output = lent;
        asio::awaitable<void> raised = ctx_.raise_phase(LifecyclePhase::BeforeTerminalPublication, std::move(terminal));
        co_await std::move(raised);
      } else {
        result.output = std::move(lent);
      }
    }
    co_return result;
  }

  asio::awaitable<void> drop_writes(const std::string& checkpoint_id) {
    std::vector<PendingWrite> filed = co_await await_store(ctx_, [&] {
      return store_->get_writes_async(req_.config.thread_id, checkpoint_id);
    });
    if (!filed.empty()) co_await await_store(ctx_, [&] {
      return store_->clear_writes_async(req_.config.thread_id, checkpoint_id);
    });
  }

  asio::awaitable<void> report_failure(const std::exception_ptr& failure) {
    if (nested_ && is_step_ceiling(failure)) co_return;  // the parent's end, reported there
    std::string what = "unknown error";
    bool cancelled = false;
    bool node_failed = false;
    const char* error_type = "error";
    std::string failed_node;
    try {
      std::rethrow_exception(failure);
    } catch (const CancelledError& e) {
      what = e.what();
      cancelled = true;
    } catch (const NodeExecutionError& e) {
      what = e.what();
      node_failed = true;
      failed_node = e.node_name();
      error_type = "node_error";
      try {
        if (e.cause()) std::rethrow_exception(e.cause());
      } catch (const HookBoundaryBlocked&) {
        error_type = "hook_blocked";
      } catch (...) {
      }
    } catch (const HookBoundaryBlocked& e) {
      what = e.what();
      error_type = "hook_blocked";
    } catch (const std::invalid_argument& e) {
      what = e.what();
      error_type = "invalid_argument";
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    const std::string error = redact_error_text(what);
    if (!node_failed) emit(GraphEvent{GraphEvent::Type::ERROR, "", json{{"error", error}}});
    const LifecyclePhase phase = cancelled ? LifecyclePhase::RunCancelled : LifecyclePhase::RunFailed;
    if (!observes(phase)) co_return;
    json data = phase_data(4);
    json_append_member(data, "error", error);
    if (cancelled) {
      json_append_member(data, "reason", what.rfind("deadline exceeded", 0) == 0  ? "deadline_exceeded"
                                         : what.rfind("budget exhausted", 0) == 0 ? "budget_exhausted"
                                                                                  : "cancelled");
    } else {
      json_append_member(data, "error_type", error_type);
      json_append_member(data, "step", running_step_ >= 0 ? running_step_ : std::max<std::int64_t>(step_, 0));
      json_append_member(data, "node", failed_node);
    }
    try {
      if (ctx_.fires(phase, data)) {
        asio::awaitable<void> raised = ctx_.raise_phase(phase, std::move(data));
        co_await std::move(raised);
      }
    } catch (...) {
      // The run has failed already; an observer's own failure must not replace that error.
    }
  }

  // ---- lifecycle phases of the run itself (a nested run raises none) -------------------------

  // Every run-level phase is raised only when this holds, so a nested run raises none of them.
  bool observes(LifecyclePhase phase) const { return !nested_ && ctx_.observes(phase); }

  // ---- events, retries, cache ----------------------------------------------------------------

  // Whether this run streams events of `mode`: callers skip building events nobody sees.
  bool streams(StreamMode mode) const { return req_.on_event && has_mode(req_.config.stream_mode, mode); }

  void emit(const GraphEvent& event) {
    if (req_.on_event && admitted(req_.config.stream_mode, event)) req_.on_event(event);
  }

  GraphEvent node_event(GraphEvent::Type type, const std::string& node, json data, const RunContext& ctx,
                        Clock::time_point started) const {
    if (has_mode(req_.config.stream_mode, StreamMode::DEBUG)) {
      json_append_member(data, "step", ctx.step);
      json_append_member(data, "task_id", ctx.task_id);
      json_append_member(data, "attempt", ctx.attempt);
      if (type != GraphEvent::Type::NODE_START)
        json_append_member(data, "duration_ms",
                           std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count() / 1000.0);
    }
    return GraphEvent{type, node, std::move(data)};
  }

  // Applies a writer's writes to `table`, streaming each as an update when the run streams them.
  // The writes are given away: unless they are streamed, their values move into the table.
  void apply_and_stream(ChannelTable& table, const std::string& writer, std::vector<ChannelWrite>&& writes) {
    if (!streams(StreamMode::UPDATES)) {
      merge_writes(table, impl_.graph, writer, std::move(writes));
      return;
    }
    for (const auto& write : apply_writes(table, impl_.graph, writer, writes)) {
      json data = json::object();
      json_append_member(data, "channel", write.channel);
      json_append_member(data, "value", write.value);
      json_append_member(data, "version", write.version);
      json_append_member(data, "mode", write.mode == ChannelWrite::OVERWRITE ? "OVERWRITE" : "REDUCE");
      emit(GraphEvent{GraphEvent::Type::CHANNEL_WRITE, writer, std::move(data)});
    }
  }

  void emit_values() {
    if (streams(StreamMode::VALUES)) emit(GraphEvent{GraphEvent::Type::CHANNEL_WRITE, "", GraphState(table_).serialize()});
  }

  // Policies installed at run time come before the definition's: the node's, the engine-wide one,
  // then the definition's node policy and its graph-wide default.
  RetryPolicy retry_policy_for(const std::string& node) const {
    if (auto it = settings_.node_retry_policies.find(node); it != settings_.node_retry_policies.end()) return it->second;
    if (settings_.retry_policy) return *settings_.retry_policy;
    if (const NodeSpec* spec = impl_.graph.find_node(node); spec && spec->retry_policy) return *spec->retry_policy;
    return impl_.graph.retry_policy;
  }

  // The key covers the graph, the node with its type and configuration, the state the task sees
  // (its send input included), the resume value and the run's owner scope. Execution-scoped keys
  // also carry the run id and are dropped when the run ends.
  std::string cache_key_for(const Task& task, const GraphState& state, const RunContext& ctx) const {
    auto it = settings_.cached_nodes.find(task.node);
    if (it == settings_.cached_nodes.end() || req_.on_event) return {};
    const CacheKeyPolicy& policy = it->second;
    std::string prefix = policy.scope == CacheScope::Reusable ? "r/" : "x/" + ctx_.run_id + "/";
    json key = json::object();
    json_append_member(key, "node", impl_.node_identity.at(task.node));
    json_append_member(key, "owner_scope", ctx.owner_scope);
    try {
      if (policy.key) {
        const EventCallback* no_sink = nullptr;
        json_append_member(key, "key", policy.key(NodeInput{state, ctx, no_sink}));
      } else {
        json visible = json::object();
        for (const auto& name : state.channel_names()) json_append_member(visible, name, state.get(name));
        json_append_member(key, "state", std::move(visible));
        json_append_member(key, "overlay", state.overlay());
        json_append_member(key, "resume", ctx.resume_value ? *ctx.resume_value : json());
      }
      return prefix + task.node + "/" + canonical_digest(key);
    } catch (const std::exception&) {
      return {};  // a value that has no canonical form (NaN) is simply not cached
    }
  }

  void clear_execution_cache() {
    if (!settings_.cached_nodes.empty()) impl_.cache.erase_prefix("x/" + ctx_.run_id + "/");
  }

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
  BarrierState barriers_;
  std::vector<Task> frontier_;
  json resume_detail_;  // the detail of the interrupt this resume answers
  std::string parent_id_;
  std::string superseded_;  // a fresh run's predecessor that had work left, whose filed writes go
  std::int64_t step_ = -1;
  std::int32_t steps_run_ = 0;
  std::int64_t running_step_ = -1;  // the step whose tasks are running, -1 between steps
  bool exhausted_ = false;
  std::optional<Pause> pause_;

  std::unordered_map<std::string, NodeResult> pending_;  // filed results by task path
  std::atomic<bool> filed_writes_{false};  // a task of the current step filed a pending write
  bool skip_before_ = false;
  bool resume_all_ = false;
  std::string resume_node_;

  std::vector<std::string> trace_;
};

}  // namespace

asio::awaitable<RunResult> execute_run(GraphEngine::Impl& impl, RunRequest request) {
  struct ActiveRun {
    std::atomic<int>& count;
    explicit ActiveRun(std::atomic<int>& c) : count(c) { ++count; }
    ~ActiveRun() { --count; }
  } active(impl.active_runs);
  RunLoop loop(impl, std::move(request));
  RunResult result = co_await loop.run();
  co_return result;
}

}  // namespace quillmar::graph
