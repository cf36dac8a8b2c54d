// What the tasks of an unfinished step got done: finished tasks' results and the progress of tasks a
// stop ended part-way, filed under the step's parent checkpoint and taken up by the run that goes on
// with the step. A subgraph node's task keeps the progress of its nested run, which has no
// checkpoints of its own, so that a resume pays only for the nested work that had not finished.
#include "graph/run_loop.hpp"

namespace quillmar::graph::run_loop_detail {

namespace {

constexpr IntegerRule kStepsRule{"steps", 0, std::numeric_limits<std::int32_t>::max(), "a count"};

json barriers_json(const BarrierState& barriers) {
  json out = json::object();
  for (const auto& [join, seen] : barriers) {
    json names = json::array();
    for (const auto& name : seen) names.push_back(name);
    json_append_member(out, join, std::move(names));
  }
  return out;
}

// The barrier state `value` holds; an empty string when it holds one, else why it does not.
std::string read_barriers(const json& value, BarrierState& barriers) {
  if (!value.is_object()) return "its barriers are " + shown_value(value) + ", not an object";
  for (const auto& [join, seen] : value.items()) {
    if (!seen.is_array()) return "its barrier into " + quote_text(join) + " is " + shown_value(seen) + ", not a list";
    for (const auto& name : seen) {
      if (!name.is_string()) return "its barrier into " + quote_text(join) + " lists " + shown_value(name);
      barriers[join].insert(name.get<std::string>());
    }
  }
  return {};
}

json filed_task_json(const std::string& path, const std::string& node, PendingWrite write) {
  json entry = json::object();
  json_append_member(entry, "task_path", path);
  json_append_member(entry, "node_name", node);
  json_append_member(entry, "writes", std::move(write.writes));
  json_append_member(entry, "command", std::move(write.command));
  json_append_member(entry, "sends", std::move(write.sends));
  return entry;
}

PendingWrite finished_write(const NodeResult& result) {
  PendingWrite write;
  write.writes = writes_json(result.writes);
  write.command = command_json(result.command);
  write.sends = sends_json(result.sends);
  return write;
}

}  // namespace

bool is_stop(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const CancelledError&) {
    return true;
  } catch (const StepCeilingReached&) {
    return true;
  } catch (...) {
    return false;
  }
}

PendingWrite progress_write(json progress) {
  PendingWrite write;
  json command = json::object();
  json_append_member(command, "progress", std::move(progress));
  write.command = std::move(command);
  return write;
}

bool is_progress_write(const PendingWrite& write) {
  return write.writes.is_null() && write.sends.is_null() && write.command.is_object() && write.command.size() == 1 &&
         write.command.contains("progress");
}

// Keeps a task's filed result or progress for the step the run goes on with: it must be one the loop
// files, one per task of that step, for the task's node, and a result the graph can take.
void RunLoop::take_filed_result(const std::unordered_map<std::string, std::size_t>& tasks, const PendingWrite& write,
                                const std::function<std::string()>& refused) {
  const auto refuse = [&](const std::string& flaw) { throw std::runtime_error(refused() + " is damaged: " + flaw); };
  auto task = tasks.find(write.task_path);
  if (task == tasks.end())
    refuse("its task " + quote_text(write.task_path) + " is none of the checkpoint's next tasks");
  const std::string& node = frontier_[task->second].node;
  if (write.node_name != node)
    refuse("its node " + quote_text(write.node_name) + " is not its task's node " + quote_text(node));
  if (pending_.count(write.task_path) || progress_.count(write.task_path))
    refuse("another write is filed for its task " + quote_text(write.task_path));
  if (is_progress_write(write)) {
    const json& progress = json_member(write.command, "progress");
    if (!progress.is_object()) refuse("its progress is " + shown_value(progress) + ", not an object");
    progress_.emplace(write.task_path, progress);
    return;
  }
  NodeResult result;
  try {
    result = filed_result(write);
    check_result(impl_.graph, write.node_name, result);
  } catch (const std::runtime_error& error) {
    refuse(error.what());
  }
  pending_.emplace(write.task_path, std::move(result));
}

void RunLoop::keep_stopped_step(std::int64_t step, std::vector<TaskOutcome>& outcomes) {
  json tasks = json::array();
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    TaskOutcome& outcome = outcomes[i];
    const std::string& node = frontier_[i].node;
    if (outcome.finished && !outcome.error) {
      tasks.push_back(filed_task_json(task_path(step, i, node), node, finished_write(outcome.result)));
    } else if (!outcome.progress.is_null()) {
      tasks.push_back(filed_task_json(task_path(step, i, node), node, progress_write(std::move(outcome.progress))));
    }
  }
  stopped_tasks_ = std::move(tasks);
}

void RunLoop::leave_progress() {
  const std::shared_ptr<TaskProgress>& holder = req_.resources.progress;
  if (!holder || !table_) return;
  json tasks = std::move(stopped_tasks_);
  if (!tasks.is_array()) {
    // Stopped before its step ran: what it took up for that step is still to be done.
    tasks = json::array();
    for (std::size_t i = 0; i < frontier_.size(); ++i) {
      const std::string path = task_path(step_ + 1, i, frontier_[i].node);
      if (auto pending = pending_.find(path); pending != pending_.end()) {
        tasks.push_back(filed_task_json(path, frontier_[i].node, finished_write(pending->second)));
      } else if (auto progress = progress_.find(path); progress != progress_.end()) {
        tasks.push_back(filed_task_json(path, frontier_[i].node, progress_write(progress->second)));
      }
    }
  }
  if (steps_run_ == 0 && tasks.empty()) return;  // nothing done that a resume would pay for again
  json progress = json::object();
  json_append_member(progress, "step", step_);
  json_append_member(progress, "steps", steps_run_);
  json_append_member(progress, "values", channel_values_json(*table_));
  json_append_member(progress, "versions", channel_versions_json(*table_));
  json next_nodes = json::array();
  for (const auto& task : frontier_) next_nodes.push_back(task.node);
  json_append_member(progress, "next_nodes", std::move(next_nodes));
  json_append_member(progress, "frontier", frontier_json(frontier_));
  json_append_member(progress, "barriers", barriers_json(barriers_));
  json_append_member(progress, "tasks", std::move(tasks));
  json_append_member(progress, "written", req_.resources.written ? req_.resources.written->to_json() : json::object());
  holder->left = std::move(progress);
}

void RunLoop::go_on_from(const json& progress) {
  const std::string label = "subgraph " + quote_text(req_.resources.parent_node) + ": the progress its task filed";
  const auto refuse = [&](const std::string& flaw) { throw std::runtime_error(label + " is damaged: " + flaw); };
  std::int64_t step = 0;
  std::int64_t steps = 0;
  if (std::string flaw = integer_flaw(kStepRule, json_member(progress, "step"), &step); !flaw.empty()) refuse(flaw);
  if (std::string flaw = integer_flaw(kStepsRule, json_member(progress, "steps"), &steps); !flaw.empty()) refuse(flaw);
  Checkpoint origin;
  origin.channel_values = json_member(progress, "values");
  origin.channel_versions = json_member(progress, "versions");
  const json& next_nodes = json_member(progress, "next_nodes");
  if (!next_nodes.is_array()) refuse("its next_nodes are " + shown_value(next_nodes) + ", not a list");
  for (const auto& node : next_nodes) {
    if (!node.is_string() || !impl_.graph.find_node(node.get_ref<const std::string&>()))
      refuse("its next_nodes list " + (node.is_string() ? quote_text(node.get<std::string>()) : shown_value(node)) +
             ", which is not a node of the graph");
    origin.next_nodes.push_back(node.get<std::string>());
  }
  origin.metadata = json::object();
  if (const json& frontier = json_member(progress, "frontier"); !frontier.is_null())
    json_append_member(origin.metadata, "frontier", frontier);
  if (!origin.channel_values.is_object())
    refuse("its values are " + shown_value(origin.channel_values) + ", not an object");
  if (!origin.channel_versions.is_object())
    refuse("its versions are " + shown_value(origin.channel_versions) + ", not an object");
  if (std::string flaw = checkpoint_flaw(origin); !flaw.empty()) refuse(flaw);
  BarrierState barriers;
  if (std::string flaw = read_barriers(json_member(progress, "barriers"), barriers); !flaw.empty()) refuse(flaw);
  if (req_.resources.written) {
    try {
      req_.resources.written->restore(json_member(progress, "written"));
    } catch (const std::runtime_error& error) {
      refuse(error.what());
    }
  }

  table_ = std::make_shared<ChannelTable>(channels_from_checkpoint(impl_.graph, origin));
  frontier_ = tasks_from_checkpoint(origin);
  barriers_ = std::move(barriers);
  step_ = step;
  steps_run_ = static_cast<std::int32_t>(steps);
  const json& tasks = json_member(progress, "tasks");
  if (!tasks.is_array()) refuse("its tasks are " + shown_value(tasks) + ", not a list");
  std::unordered_map<std::string, std::size_t> by_path;
  for (std::size_t i = 0; i < frontier_.size(); ++i) by_path.emplace(task_path(step_ + 1, i, frontier_[i].node), i);
  for (const auto& entry : tasks) {
    PendingWrite write;
    const json& path = json_member(entry, "task_path");
    const json& node = json_member(entry, "node_name");
    if (!path.is_string() || !node.is_string()) refuse("its tasks hold " + shown_value(entry) + ", not a task's write");
    write.task_path = path.get<std::string>();
    write.node_name = node.get<std::string>();
    write.writes = json_member(entry, "writes");
    write.command = json_member(entry, "command");
    write.sends = json_member(entry, "sends");
    if (std::string flaw = pending_write_flaw(write); !flaw.empty()) refuse(flaw);
    take_filed_result(by_path, write, [&] { return label; });
  }
}

}  // namespace quillmar::graph::run_loop_detail
