// The bulk-synchronous run loop: prepare the frontier, run its tasks against the step-start state,
// apply their writes in task order, route, checkpoint; repeat until nothing is left, the step limit
// is reached, or the run pauses.
#include "graph/run_loop.hpp"

#include "graph/reduce_into.hpp"

namespace quillmar::graph::run_loop_detail {

namespace {

bool admitted(StreamMode mode, const GraphEvent& event) {
  switch (event.type) {
    case GraphEvent::Type::LLM_TOKEN: return has_mode(mode, StreamMode::TOKENS);
    case GraphEvent::Type::CHANNEL_WRITE:
      return has_mode(mode, event.node_name.empty() ? StreamMode::VALUES : StreamMode::UPDATES);
    default: return has_mode(mode, StreamMode::EVENTS);
  }
}

}  // namespace

RunLoop::RunLoop(GraphEngine::Impl& impl, RunRequest request)
    : impl_(impl), req_(std::move(request)), settings_(settings_for(impl, req_)) {}

asio::awaitable<RunResult> RunLoop::run() {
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
      ctx_.check_stop(at_step("before", step_ + 1).c_str());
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
    // A run that stopped meanwhile keeps the steps that finished but never reports success. A
    // nested run that finished is its subgraph node's finished work: the parent run stops at its
    // next check.
    if (!nested_ && ctx_.stopped()) ctx_.check_stop("at the end of the run");
    result = co_await finish();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && nested_ && is_stop(failure)) leave_progress();
  if (failure && !nested_) failure = as_told(failure);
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

// A spent budget is told with what the whole run tree billed, counted once every task has settled,
// and with the step of this (the outermost) run that it stopped in.
std::exception_ptr RunLoop::as_told(const std::exception_ptr& failure) const {
  try {
    std::rethrow_exception(failure);
  } catch (const BudgetExhaustedError& spent) {
    std::string where = spent.where();
    const std::string step = "in step " + std::to_string(running_step_);
    if (running_step_ >= 0 && where != step) where = step + ", " + where;
    const auto billed = static_cast<std::uint64_t>(std::max(0, run_usage_->snapshot().total_tokens));
    return std::make_exception_ptr(BudgetExhaustedError(std::max(billed, spent.spent()), spent.budget(), where, spent.after()));
  } catch (...) {
    return failure;
  }
}

std::string RunLoop::at_step(const char* what, std::int64_t step) const {
  std::string text = std::string(what) + " step " + std::to_string(step);
  if (nested_) text += " of subgraph " + quote_text(req_.resources.parent_node);
  return text;
}

// ---- events, retries, cache ----------------------------------------------------------------

void RunLoop::emit(const GraphEvent& event) {
  if (req_.on_event && admitted(req_.config.stream_mode, event)) req_.on_event(event);
}

GraphEvent RunLoop::node_event(GraphEvent::Type type, const std::string& node, json data, const RunContext& ctx,
                               Clock::time_point started) const {
  json_append_member(data, "task_id", ctx.task_id);
  if (has_mode(req_.config.stream_mode, StreamMode::DEBUG)) {
    json_append_member(data, "step", ctx.step);
    json_append_member(data, "attempt", ctx.attempt);
    if (type != GraphEvent::Type::NODE_START)
      json_append_member(data, "duration_ms",
                         std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count() / 1000.0);
  }
  return GraphEvent{type, node, std::move(data)};
}

// Applies a writer's writes to `table`, streaming each as an update when the run streams them.
// The writes are given away: unless they are streamed, their values move into the table.
// An append to a list keeps its items; any other write keeps none of them.
void RunLoop::note_kept_items(const ChannelTable& table, const std::vector<ChannelWrite>& writes) {
  for (const auto& write : writes) {
    const ChannelSlot* slot = table.find(write.channel);
    const ChannelSpec* spec = impl_.graph.find_channel(write.channel);
    std::size_t kept = 0;
    if (slot && spec && slot->value.is_array() && write.mode == ChannelWrite::REDUCE && appends_in_place(spec->reducer))
      kept = slot->value.size();
    auto [noted, added] = kept_items_.try_emplace(write.channel, kept);
    if (!added) noted->second = std::min(noted->second, kept);
  }
}

void RunLoop::apply_and_stream(ChannelTable& table, const std::string& writer, std::vector<ChannelWrite>&& writes,
                               const std::string& task) {
  const RunStopScope for_run = calls_for_run();
  note_kept_items(table, writes);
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
    if (!task.empty()) json_append_member(data, "task_id", task);
    emit(GraphEvent{GraphEvent::Type::CHANNEL_WRITE, writer, std::move(data)});
  }
}

void RunLoop::emit_values() {
  if (streams(StreamMode::VALUES)) emit(GraphEvent{GraphEvent::Type::CHANNEL_WRITE, "", GraphState(table_).serialize()});
}

// Policies installed at run time come before the definition's: the node's, the engine-wide one,
// then the definition's node policy and its graph-wide default.
RetryPolicy RunLoop::retry_policy_for(const std::string& node) const {
  if (auto it = settings_.node_retry_policies.find(node); it != settings_.node_retry_policies.end()) return it->second;
  if (settings_.retry_policy) return *settings_.retry_policy;
  if (const NodeSpec* spec = impl_.graph.find_node(node); spec && spec->retry_policy) return *spec->retry_policy;
  return impl_.graph.retry_policy;
}

// The key covers the graph, the node with its type and configuration, the state the task sees
// (its send input included), the resume value and the run's owner scope. Execution-scoped keys
// also carry the run id and are dropped when the run ends.
std::string RunLoop::cache_key_for(const Task& task, const GraphState& state, const RunContext& ctx) const {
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

void RunLoop::clear_execution_cache() {
  if (!settings_.cached_nodes.empty()) impl_.cache.erase_prefix("x/" + ctx_.run_id + "/");
}

}  // namespace quillmar::graph::run_loop_detail

namespace quillmar::graph {

asio::awaitable<RunResult> execute_run(GraphEngine::Impl& impl, RunRequest request) {
  struct ActiveRun {
    std::atomic<int>& count;
    explicit ActiveRun(std::atomic<int>& c) : count(c) { ++count; }
    ~ActiveRun() { --count; }
  } active(impl.active_runs);
  run_loop_detail::RunLoop loop(impl, std::move(request));
  RunResult result = co_await loop.run();
  co_return result;
}

}  // namespace quillmar::graph
