// One super-step: plan the frontier's tasks, run them, merge their writes in task order, route.
#include "graph/run_loop.hpp"

#include "quillmar_core/canonical.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "quillmar_core/started_operation.hpp"

namespace quillmar::graph::run_loop_detail {

namespace {

// Uniform in [-1, 1).
double unit_random() { return static_cast<double>(thread_random_bits() >> 11) * 0x1.0p-52 - 1.0; }

}  // namespace

// The first task of the frontier that the graph pauses before, if any; a resume skips this once.
const Task* RunLoop::task_to_pause_before() {
  const bool skip = skip_before_;
  skip_before_ = false;
  if (skip) return nullptr;
  for (const auto& task : frontier_)
    if (impl_.graph.index.interrupt_before.count(task.node)) return &task;
  return nullptr;
}

asio::awaitable<void> RunLoop::run_step() {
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
    // A nested run keeps what its tasks got done for its subgraph node's task to go on from.
    if (nested_ && is_stop(outcome.error)) keep_stopped_step(step, outcomes);
    if (std::exception_ptr told = unkept_failure(step, outcomes, outcome.error)) std::rethrow_exception(told);
    if (!is_step_ceiling(outcome.error)) std::rethrow_exception(outcome.error);
    // A nested run reached the ceiling: the step does not complete, as at this run's own limit.
    out_of_steps();
    running_step_ = -1;
    co_return;
  }
  if (std::exception_ptr told = unkept_failure(step, outcomes, nullptr)) std::rethrow_exception(told);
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
  NestedWrites* written = req_.resources.written.get();
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    NodeResult& result = outcomes[i].result;  // its writes are not needed after the merge
    if (written) {
      for (const auto& write : result.writes) written->record(write);
      if (result.command)
        for (const auto& write : result.command->updates) written->record(write);
    }
    const std::string task = streams(StreamMode::UPDATES) ? task_id(step, i) : std::string();
    apply_and_stream(merged, frontier_[i].node, std::move(result.writes), task);
    if (result.command) apply_and_stream(merged, frontier_[i].node, std::move(result.command->updates), task);
  }
  std::vector<std::string> reached;
  std::vector<Send> sends;
  {
    // The view ends before the checkpoint is saved, so that the table is lent rather than copied.
    const GraphState merged_state(table_);
    const RunStopScope for_run = calls_for_run();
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
        sends.back().origin_task = task_id(step, i);
      }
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
    std::exception_ptr unsaved;
    try {
      co_await save_checkpoint(CheckpointPhase::Completed, last, kSourceLoop, step, std::move(no_interrupt));
    } catch (...) {
      unsaved = std::current_exception();
    }
    if (unsaved) std::rethrow_exception(unsaved_failure(step, unsaved));
  }
  const bool filed =
      filed_writes_.exchange(false, std::memory_order_relaxed) || !filed_.results.empty() || !filed_.progress.empty();
  if (store_ && !step_parent.empty() && filed) co_await drop_writes(step_parent);
  filed_.results.clear();
  filed_.progress.clear();
  running_step_ = -1;
  emit_values();
  if (pause_) emit(GraphEvent{GraphEvent::Type::INTERRUPT, pause_->node, pause_->value});
}

// A step's checkpoint that could not be saved after the run's budget was spent by the step's own
// tasks (which a budget lets finish) fails the run with that stop, saying what was not kept.
std::exception_ptr RunLoop::unsaved_failure(std::int64_t step, const std::exception_ptr& failure) const {
  if (is_stop(failure)) return failure;
  const std::exception_ptr stop = stop_now(at_step("in", step));
  if (!stop) return failure;
  const std::string what = "the checkpoint of step " + std::to_string(step) + " was not kept: ";
  std::exception_ptr told = stop_not_keeping(stop, what, failure);
  return told ? told : failure;
}

// The current table, made writable: in place when nothing else holds it (no node kept a view of
// it), else as a copy that becomes the current table.
ChannelTable& RunLoop::writable_table() {
  if (table_.use_count() != 1) table_ = std::make_shared<ChannelTable>(*table_);
  // Every table of a run is created non-const (make_shared<ChannelTable>).
  return const_cast<ChannelTable&>(*table_);
}

// Appends the plan of the frontier's task `index` to `plans`.
void RunLoop::plan_task(std::vector<TaskPlan>& plans, std::size_t index, std::int64_t step) const {
  const Task& task = frontier_[index];
  TaskPlan& plan = plans.emplace_back(task_path(step, index, task.node), ctx_,
                                      GraphState(table_, task.from_send ? task.input : json()));
  plan.ctx.step = static_cast<std::int32_t>(step);
  plan.ctx.node_name = task.node;
  plan.ctx.task_id = task_id(step, index);
  if (resume_all_ || (!resume_node_.empty() && resume_node_ == task.node)) {
    plan.ctx.resume_value = req_.resume_value;
    plan.ctx.interrupt_detail = resume_detail_;
  }
  plan.ctx.task_progress = std::make_shared<TaskProgress>();
  if (auto progress = filed_.progress.find(plan.path); progress != filed_.progress.end()) {
    plan.ctx.task_progress->resumed = progress->second;
  } else if (!filed_.results.count(plan.path)) {
    plan.cache_key = cache_key_for(task, plan.state, plan.ctx);
  }
}

// Runs the listed tasks through the engine's task runner; a job's escaped exception becomes its
// task's error. Without a runner of the engine's own they run here, one after another.
asio::awaitable<void> RunLoop::run_tasks(const std::vector<std::size_t>& indices, std::int64_t step,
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
  // A run that work on the runner's own threads started and waits for runs what no thread of the
  // runner has reached: those threads may all be held by such waits.
  // The run's stop ends the wait for tasks no thread has started yet: they never start.
  BatchStops stops{ctx_.cancel_token, ctx_.budget_cancel_token};
  std::vector<std::exception_ptr> crashed;
  if (req_.shared_thread) {
    crashed = co_await runner.run_all_off_thread(std::move(jobs), std::move(stops));
  } else if (holds_place(req_.dispatch_lineage, &runner, kTaskRunnerPlace)) {
    crashed = co_await runner.run_all_inside(std::move(jobs), std::move(stops));
  } else {
    crashed = co_await runner.run_all(std::move(jobs), std::move(stops));
  }
  for (std::size_t j = 0; j < indices.size(); ++j) {
    TaskOutcome& outcome = outcomes[indices[j]];
    if (!crashed[j] || outcome.error) continue;
    outcome.error = crashed[j];
    try {
      std::rethrow_exception(crashed[j]);
    } catch (const JobNotStarted&) {
      outcome.error = stop_before(plans[indices[j]].ctx, frontier_[indices[j]].node);
    } catch (...) {
    }
  }
}

// The stop that kept a task of node `node` from starting, as the task would have thrown it.
std::exception_ptr RunLoop::stop_before(const RunContext& ctx, const std::string& node) {
  try {
    ctx.check_stop(("before node " + quote_text(ctx.shown_node(node))).c_str());
  } catch (...) {
    return std::current_exception();
  }
  return std::make_exception_ptr(CancelledError("run cancelled (before node " + quote_text(ctx.shown_node(node)) + ")"));
}

// Runs on a worker thread when the engine has a pool: reads only what the step does not change.
asio::awaitable<void> RunLoop::run_task(std::size_t index, std::int64_t step, TaskPlan& plan, TaskOutcome& out) {
  const Task& task = frontier_[index];
  if (auto pending = filed_.results.find(plan.path); pending != filed_.results.end()) {
    out.result = std::move(pending->second);
    out.finished = out.from_pending = true;
    co_return;
  }
  try {
    co_await execute_task(task, plan, out);
  } catch (...) {
    out.error = std::current_exception();
  }
  // What a task that a stop ended part-way got done is kept, for a resume to go on from.
  if (!out.finished) {
    if (!out.error || !is_stop(out.error)) co_return;
    // A task that got nothing more done keeps what it had.
    TaskProgress& progress = *plan.ctx.task_progress;
    out.progress = progress.left.is_null() ? progress.resumed : std::move(progress.left);
    if (out.progress.is_null()) co_return;
    if (!store_ || parent_id_.empty()) co_return;
    filed_writes_.store(true, std::memory_order_relaxed);
    PendingWrite write = progress_write(out.progress);
    write.task_id = plan.ctx.task_id;
    write.task_path = plan.path;
    write.node_name = task.node;
    write.step = step;
    write.timestamp = now_ms();
    co_await keep_task_work(write, out);
    co_return;
  }
  // A step of one task needs no pending write: its checkpoint follows at once, and a resume after a
  // crash in between re-runs that single task anyway.
  if (!store_ || parent_id_.empty() || frontier_.size() < 2) co_return;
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
  co_await keep_task_work(write, out);
}

// What a task got done is kept although the run stopped meanwhile (or stops while it is written): the
// write waits for the store as long as the store's own time-out, counted from `since`, allows,
// whatever the run's stop.
asio::awaitable<void> RunLoop::file_write(const std::string& parent, const PendingWrite& write, Clock::time_point since) {
  if (req_.fence) {
    co_await await_kept_write(since, [&] {
      return store_->put_writes_fenced_async(req_.config.thread_id, parent, write, *req_.fence);
    });
  } else {
    co_await await_kept_write(since, [&] { return store_->put_writes_async(req_.config.thread_id, parent, write); });
  }
}

asio::awaitable<void> RunLoop::keep_task_work(const PendingWrite& write, TaskOutcome& out) {
  try {
    co_await file_write(parent_id_, write, Clock::now());
  } catch (...) {
    out.unkept = std::current_exception();
  }
}

// A task whose work was not kept fails the step. When a stop ended the step (or the run's budget was
// spent by its tasks, which a budget lets finish), the run fails with that stop, saying what the stop
// could not keep; otherwise with the store's failure.
std::exception_ptr RunLoop::unkept_failure(std::int64_t step, const std::vector<TaskOutcome>& outcomes,
                                           const std::exception_ptr& failure) const {
  std::exception_ptr lost;
  std::size_t tasks = 0;
  for (const auto& outcome : outcomes) {
    if (!outcome.unkept) continue;
    if (!lost) lost = outcome.unkept;
    ++tasks;
  }
  if (!lost) return nullptr;
  const std::exception_ptr stop = failure ? failure : stop_now(at_step("in", step));
  if (!stop || !is_stop(stop)) return failure ? nullptr : lost;
  const std::string what = "what " + std::to_string(tasks) + (tasks == 1 ? " task" : " tasks") + " of step " +
                           std::to_string(step) + std::string(kWorkNotKept);
  if (std::exception_ptr told = stop_not_keeping(stop, what, lost)) return told;
  return lost;
}

std::exception_ptr RunLoop::stop_now(const std::string& where) const {
  try {
    ctx_.check_stop(where.c_str());
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

std::exception_ptr stop_not_keeping(const std::exception_ptr& stop, const std::string& what,
                                    const std::exception_ptr& lost) {
  std::string why = exception_text(lost);
  why.erase(std::min(why.find('\n'), why.size()));  // a Python store's traceback stays out
  const std::string note = "; " + what + why;
  try {
    std::rethrow_exception(stop);
  } catch (const BudgetExhaustedError& spent) {
    return std::make_exception_ptr(BudgetExhaustedError(spent.spent(), spent.budget(), spent.where(), spent.after() + note));
  } catch (const CancelledError& stopped) {
    return std::make_exception_ptr(CancelledError(stopped.what() + note));
  } catch (const StepCeilingReached& ceiling) {
    return std::make_exception_ptr(StepCeilingReached(ceiling.what() + note));
  } catch (...) {
  }
  return nullptr;
}

asio::awaitable<void> RunLoop::execute_task(const Task& task, TaskPlan& plan, TaskOutcome& out) {
  RunContext& ctx = plan.ctx;  // the task's own: its attempt counts here
  const GraphState& state = plan.state;
  ctx.check_stop(("before node " + quote_text(ctx.shown_node(task.node))).c_str());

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
void RunLoop::report_stop(const RunContext& ctx, const std::string& node, const std::exception_ptr& failure) {
  if (!ctx.stopped()) return;
  try {
    std::rethrow_exception(failure);
  } catch (const CancelledError& e) {
    const std::string_view what = e.what();
    for (std::string_view named : {"run cancelled", "deadline exceeded", "budget exhausted"})
      if (what.starts_with(named)) return;
  } catch (...) {
  }
  ctx.check_stop(("while node " + quote_text(ctx.shown_node(node)) + " ran").c_str());
}

asio::awaitable<void> RunLoop::wait_before_retry(std::chrono::milliseconds delay, const RunContext& ctx) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto until = Clock::now() + delay;
  for (auto now = Clock::now(); now < until; now = Clock::now()) {
    ctx.check_stop(("retry wait of node " + quote_text(ctx.shown_node(ctx.node_name))).c_str());
    timer.expires_after(std::min<Clock::duration>(until - now, std::chrono::milliseconds(20)));
    StartedOperation<std::error_code> slept;
    timer.async_wait(slept.handler());
    co_await slept.wait();
  }
  ctx.check_stop(("retry of node " + quote_text(ctx.shown_node(ctx.node_name))).c_str());
}

// The steps of the outermost run and those nested in it reached its ceiling: it ends as at its own
// max_steps, and a nested run hands that up through its subgraph node.
void RunLoop::out_of_steps() {
  if (!nested_) {
    exhausted_ = true;
    return;
  }
  throw StepCeilingReached("subgraph " + quote_text(req_.resources.parent_node) +
                           ": the run it is part of has taken its " + std::to_string(ctx_.steps->limit()) +
                           " steps (nested steps included)");
}

}  // namespace quillmar::graph::run_loop_detail
