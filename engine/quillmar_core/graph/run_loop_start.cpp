// The start of a run: its context, the checkpoint it goes on from, its owner and its input.
#include "graph/run_loop.hpp"
#include "graph/waiting_tool_calls.hpp"

#include "quillmar_core/dispatch_lineage.hpp"

namespace quillmar::graph::run_loop_detail {

namespace {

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

}  // namespace

asio::awaitable<void> RunLoop::start() {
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
  if (nested_ && resources.progress && !resources.progress->resumed.is_null()) {
    go_on_from(resources.progress->resumed);
  } else if (req_.kind == RunRequest::Kind::Fresh) {
    co_await admit_input(std::move(origin));
  } else {
    co_await continue_from(*origin);
  }
}

void RunLoop::build_context() {
  const RunConfig& config = req_.config;
  const RunMetadata& metadata = req_.metadata;
  // Every wait of the run watches one token, which the deadline cancels as the caller's token does.
  // A run started by the work of another run (its node's, tool's or provider's code) stops with it.
  const std::shared_ptr<CancelToken> enclosing = nested_ ? nullptr : enclosing_run_stop(req_.dispatch_lineage);
  stop_.emplace(std::vector<std::shared_ptr<CancelToken>>{config.cancel_token, req_.resources.stop_token,
                                                          req_.watch_stop, enclosing},
                metadata.deadline);
  ctx_.cancel_token = stop_->token();
  ctx_.given_cancel_token = config.cancel_token;
  if (config.cancel_token || metadata.deadline || metadata.budget_cancel_token || enclosing) {
    ctx_.stop_sources = StopSources::Any;
  } else if (req_.resources.stop_token) {
    ctx_.stop_sources = req_.resources.stop_token_sources;
  } else {
    ctx_.stop_sources = req_.watch_takes_signals ? StopSources::SignalsOnly : StopSources::Nothing;
  }
  // Settled once the run's owner is known (take_owner).
  ctx_.pool_owner = nested_ && req_.resources.pool_owner ? req_.resources.pool_owner : impl_.pool_owner;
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
  ctx_.token_account = nested_ && req_.resources.token_account ? req_.resources.token_account : run_usage_;
  ctx_.services = services_;
  ctx_.graph_name = impl_.graph.name;
  if (nested_) ctx_.phase_node_prefix = req_.resources.parent_node + "/";
  ctx_.hook_deliveries = deliveries_;
  ctx_.graph = &impl_.graph;
  ctx_.dispatch_lineage = nested_ ? req_.resources.dispatch_lineage : req_.dispatch_lineage;
  // What the tasks do holds the runner's threads: runs they start and wait for must not need them.
  // Runs they start stop with this one: a stop frees the threads their work holds.
  std::shared_ptr<CancelToken> run_stop = ctx_.stop_sources == StopSources::Any ? ctx_.cancel_token : nullptr;
  if (settings_.task_runner && settings_.task_runner->concurrency() > 1) {
    ctx_.dispatch_lineage = holding_place(std::move(ctx_.dispatch_lineage), settings_.task_runner, kTaskRunnerPlace,
                                          std::move(run_stop));
  } else if (run_stop) {
    ctx_.dispatch_lineage = holding_place(std::move(ctx_.dispatch_lineage), run_stop, kRunStopPlace, run_stop);
  }
  ctx_.steps = req_.resources.steps ? req_.resources.steps : std::make_shared<StepTally>(config.max_steps);
  ctx_.retry_policy = settings_.retry_policy;
  if (req_.on_event) {
    node_sink_ = [this](const GraphEvent& event) { emit(event); };
  }
}

asio::awaitable<std::optional<Checkpoint>> RunLoop::load_origin() {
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
      if (!req_.config.resume_if_exists) co_return std::nullopt;
      co_return std::move(latest);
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
      co_return std::move(latest);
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
      co_return std::move(exact);
    }
  }
  co_return std::nullopt;
}

// The run's one owner, fixed here before anything of the run is raised or written (a nested run
// is part of its parent's run and keeps the parent's owner).
void RunLoop::take_owner() {
  owner_sources_.named = req_.metadata.owner_scope;
  const auto& controller = services_->runtime_interposition;
  if (nested_) {
    ctx_.served_activation = req_.resources.served_activation;
  } else if (controller) {
    ctx_.served_activation = req_.served_activation ? *req_.served_activation : controller->activation();
    if (ctx_.served_activation) owner_sources_.serving = ctx_.served_activation->owner_id;
  }
  ctx_.owner_scope = decide_run_owner(owner_sources_, operation_name(req_), req_.config.thread_id);
  if (!nested_ && !ctx_.owner_scope.empty()) ctx_.pool_owner = pool_owner_of_scope(ctx_.owner_scope);
}

// A resume is the paused run itself and keeps its run id, unless the caller names one.
void RunLoop::continue_run_id(const Checkpoint& origin) {
  const json& run_id = json_member(origin.metadata, "run_id");
  if (req_.kind != RunRequest::Kind::Fresh && req_.metadata.run_id.empty() && run_id.is_string() &&
      !run_id.get_ref<const std::string&>().empty())
    ctx_.run_id = run_id.get<std::string>();
}

asio::awaitable<void> RunLoop::admit_input(std::optional<Checkpoint> origin) {
  const CompiledGraph& graph = impl_.graph;
  lists_base_ = origin ? origin->id : std::string();
  kept_items_.clear();
  base_lists_ = origin ? std::move(origin->stored_lists) : nullptr;
  auto table = std::make_shared<ChannelTable>(origin ? channels_from_checkpoint(graph, std::move(*origin))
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
  table_ = std::move(table);  // held by the loop alone, its values are lent to the checkpoint
  {
    const RunStopScope for_run = calls_for_run();
    frontier_ = next_tasks(graph, edge_targets(graph, kStartNode, GraphState(table_)), {});
  }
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

asio::awaitable<void> RunLoop::continue_from(const Checkpoint& origin) {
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
  lists_base_ = origin.id;
  kept_items_.clear();
  base_lists_ = origin.stored_lists;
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
    for (const auto& write : filed)
      take_filed_result(tasks, write, [&] {
        return std::string(operation_name(req_)) + ": " + store_->name() + ": stored " +
               pending_write_label(write.task_id, origin.id, origin.thread_id);
      });
  }

  // The progress of a nested run is read now, as it will be when its task runs, so that a graph
  // changed since the stop is refused before the step bills anything.
  for (std::size_t i = 0; i < frontier_.size(); ++i) {
    const std::string& node = frontier_[i].node;
    if (auto kept = filed_.progress.find(task_path(step_ + 1, i, node)); kept != filed_.progress.end())
      impl_.nodes.at(node)->check_kept_progress(kept->second, node);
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
  skip_before_ = phase == CheckpointPhase::Before || phase == CheckpointPhase::NodeInterrupt || !filed_.results.empty() ||
                 !filed_.progress.empty();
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
  table_ = std::move(table);
}

}  // namespace quillmar::graph::run_loop_detail
