// Pauses, checkpoints and the run's result or failure.
#include "graph/run_loop.hpp"

#include <utility>

namespace quillmar::graph::run_loop_detail {

asio::awaitable<void> RunLoop::pause(CheckpointPhase phase, const std::string& node, json value, const char* kind,
                                     std::int64_t step, const std::vector<TaskOutcome>* outcomes, json detail) {
  json interrupt = value;
  json_append_member(interrupt, "kind", kind);
  if (!detail.is_null()) json_append_member(interrupt, "detail", std::move(detail));
  const std::string step_parent = parent_id_;
  pause_ = Pause{node, std::move(value)};
  // Finished siblings of an interrupted step keep their results for the resume, under the pause:
  // filed before it is saved, so a pause that is saved carries them.
  bool moved = false;
  if (outcomes && store_ && !step_parent.empty()) {
    std::vector<PendingWrite> filed = co_await await_store(ctx_, [&] {
      return store_->get_writes_async(req_.config.thread_id, step_parent);
    });
    next_id_ = Checkpoint::generate_id();
    // One end for them all: the pause is not held up by each in turn.
    const Clock::time_point since = Clock::now();
    for (const auto& write : filed) co_await file_write(next_id_, write, since);
    moved = !filed.empty();
  }
  if (store_) co_await save_checkpoint(phase, node, kSourceLoop, step, std::move(interrupt));
  if (moved) co_await drop_writes(step_parent);
  emit(GraphEvent{GraphEvent::Type::INTERRUPT, node, pause_->value});
}

// Saves a checkpoint of the run in its store. Callers check for a store first, which spares a run
// without one the coroutine.
asio::awaitable<void> RunLoop::save_checkpoint(CheckpointPhase phase, const std::string& current_node,
                                               const char* source, std::int64_t step, json interrupt) {
  if (!store_) co_return;
  Checkpoint checkpoint;
  checkpoint.id = next_id_.empty() ? Checkpoint::generate_id() : std::exchange(next_id_, std::string());
  checkpoint.thread_id = req_.config.thread_id;
  checkpoint.channel_versions = channel_versions_json(*table_);
  if (!lists_base_.empty()) {
    checkpoint.lists_kept.base = lists_base_;
    for (const auto& [name, slot] : table_->slots) {
      if (!slot.value.is_array()) continue;
      auto written = kept_items_.find(name);
      checkpoint.lists_kept.items.emplace(name, written == kept_items_.end() ? slot.value.size() : written->second);
    }
    if (base_lists_ && base_lists_->checkpoint_id == lists_base_) checkpoint.stored_lists = base_lists_;
  }
  // Values the loop alone reads are lent to the checkpoint while it is saved rather than copied.
  std::optional<LentChannelValues> lent;
  if (table_.use_count() == 1) {
    lent.emplace(writable_table(), checkpoint.channel_values);
  } else {
    checkpoint.channel_values = channel_values_json(*table_);
  }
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
  lent.reset();
  parent_id_ = checkpoint.id;
  lists_base_ = checkpoint.id;
  kept_items_.clear();
  // What the store keeps of the saved lists (a store that says nothing leaves the base's).
  base_lists_ = std::move(checkpoint.stored_lists);
  if (base_lists_ && base_lists_->checkpoint_id != checkpoint.id) base_lists_.reset();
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

asio::awaitable<RunResult> RunLoop::finish() {
  RunResult result;
  json output = take_state_json(writable_table(), 1);  // and the marker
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
  co_return std::move(result);
}

asio::awaitable<void> RunLoop::drop_writes(const std::string& checkpoint_id) {
  try {
    co_await await_store(ctx_, [&] { return store_->clear_writes_async(req_.config.thread_id, checkpoint_id); });
  } catch (const std::exception&) {
    // The run's stop, if that was it, is met at its next check.
  }
}

asio::awaitable<void> RunLoop::report_failure(const std::exception_ptr& failure) {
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

}  // namespace quillmar::graph::run_loop_detail
