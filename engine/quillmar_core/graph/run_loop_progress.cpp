// What the tasks of an unfinished step got done: finished tasks' results and the progress of tasks a
// stop ended part-way, filed under the step's parent checkpoint and taken up by the run that goes on
// with the step. A subgraph node's task keeps the progress of its nested run, which has no
// checkpoints of its own, so that a resume pays only for the nested work that had not finished.
#include "graph/run_loop.hpp"

namespace quillmar::graph::run_loop_detail {

namespace {

// Bounds the "steps" count read back from kept progress to between zero and the int32 maximum, so
// go_on_from can narrow it into steps_run_ without overflow.
constexpr IntegerRule kStepsRule{"steps", 0, std::numeric_limits<std::int32_t>::max(), "a count"};

// Turns barrier state into an object keyed by join, each holding the list of names seen.
// read_barriers is its reverse, so a nested run's kept barriers round-trip through this pair.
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
  // Checks stop at the first flaw. Joins read before it stay in `barriers`, but read_kept_progress
  // refuses the whole progress on any flaw, so a partly filled state is never used.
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

// One entry of kept progress's "tasks" list, in the shape read_kept_progress reads back member by
// member. `write` is taken by value so its members can move into the entry.
json filed_task_json(const std::string& path, const std::string& node, PendingWrite write) {
  json entry = json::object();
  json_append_member(entry, "task_path", path);
  json_append_member(entry, "node_name", node);
  json_append_member(entry, "writes", std::move(write.writes));
  json_append_member(entry, "command", std::move(write.command));
  json_append_member(entry, "sends", std::move(write.sends));
  return entry;
}

// The pending write for a finished task's result: only its writes, command and sends as JSON. The
// task path and node name are set beside it by filed_task_json.
PendingWrite finished_write(const NodeResult& result) {
  PendingWrite write;
  write.writes = writes_json(result.writes);
  write.command = command_json(result.command);
  write.sends = sends_json(result.sends);
  return write;
}

}  // namespace

// Tells the kind by rethrowing. CancelledError and StepCeilingReached count as stops; any other
// exception, a node's own failure included, does not.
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

// Writes and sends stay null, which is what lets is_progress_write tell this apart from a finished
// result's write filled by finished_write.
PendingWrite progress_write(json progress) {
  PendingWrite write;
  json command = json::object();
  json_append_member(command, "progress", std::move(progress));
  write.command = std::move(command);
  return write;
}

// Matches exactly the shape progress_write builds. A command with any member besides "progress",
// or non-null writes or sends, is read as a finished result instead.
bool is_progress_write(const PendingWrite& write) {
  return write.writes.is_null() && write.sends.is_null() && write.command.is_object() && write.command.size() == 1 &&
         write.command.contains("progress");
}

// Keeps a task's filed result or progress for the step the run goes on with: it must be one the loop
// files, one per task of that step, for the task's node, and a result the graph can take.
void take_filed(const CompiledGraph& graph, const std::vector<Task>& frontier,
                const std::unordered_map<std::string, std::size_t>& tasks, const PendingWrite& write,
                const std::function<std::string()>& refused, FiledWork& filed) {
  // Every refusal throws runtime_error, prefixed with the caller's name for the write, so the
  // checks below stop at the first flaw.
  const auto refuse = [&](const std::string& flaw) { throw std::runtime_error(refused() + " is damaged: " + flaw); };
  auto task = tasks.find(write.task_path);
  if (task == tasks.end())
    refuse("its task " + quote_text(write.task_path) + " is none of the checkpoint's next tasks");
  // task->second indexes `frontier`, and callers build `tasks` from that same frontier, so the
  // index is in range.
  const std::string& node = frontier[task->second].node;
  if (write.node_name != node)
    refuse("its node " + quote_text(write.node_name) + " is not its task's node " + quote_text(node));
  // A second write for a task already taken up is refused, whether the first one was a result or
  // progress.
  if (filed.results.count(write.task_path) || filed.progress.count(write.task_path))
    refuse("another write is filed for its task " + quote_text(write.task_path));
  if (is_progress_write(write)) {
    const json& progress = json_member(write.command, "progress");
    // Progress is kept as an object without being checked against its node here.
    // check_nested_progress is what hands a part-done task's progress to its node.
    if (!progress.is_object()) refuse("its progress is " + shown_value(progress) + ", not an object");
    filed.progress.emplace(write.task_path, progress);
    return;
  }
  NodeResult result;
  try {
    // A runtime_error from reading or checking the result becomes the same "is damaged" refusal;
    // other exception types pass through unchanged.
    result = filed_result(write);
    check_result(graph, write.node_name, result);
  } catch (const std::runtime_error& error) {
    refuse(error.what());
  }
  filed.results.emplace(write.task_path, std::move(result));
}

void RunLoop::take_filed_result(const std::unordered_map<std::string, std::size_t>& tasks, const PendingWrite& write,
                                const std::function<std::string()>& refused) {
  take_filed(impl_.graph, frontier_, tasks, write, refused, filed_);
}

// outcomes[i] belongs to frontier_[i]. A task that finished without error is kept as a result,
// even if it also holds progress. Otherwise progress it reported is moved in, and a task with
// neither is dropped and runs again on resume.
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
  // stopped_tasks_ holding an array is what tells leave_progress that the stop came inside a step
  // rather than before one.
  stopped_tasks_ = std::move(tasks);
}

// Leaves nothing unless the parent handed a TaskProgress holder and the table exists.
void RunLoop::leave_progress() {
  const std::shared_ptr<TaskProgress>& holder = req_.resources.progress;
  if (!holder || !table_) return;
  json tasks = std::move(stopped_tasks_);
  if (!tasks.is_array()) {
    // Stopped before its step ran: what it took up for that step is still to be done.
    tasks = json::array();
    for (std::size_t i = 0; i < frontier_.size(); ++i) {
      // Tasks taken up at start belong to step step_ + 1, under the paths read_kept_progress
      // built. For example, with step_ 3 and frontier [a, b], the paths are "4/0/a" and "4/1/b".
      // Filing them again keeps work a resume need not repeat.
      const std::string path = task_path(step_ + 1, i, frontier_[i].node);
      if (auto pending = filed_.results.find(path); pending != filed_.results.end()) {
        tasks.push_back(filed_task_json(path, frontier_[i].node, finished_write(pending->second)));
      } else if (auto progress = filed_.progress.find(path); progress != filed_.progress.end()) {
        tasks.push_back(filed_task_json(path, frontier_[i].node, progress_write(progress->second)));
      }
    }
  }
  if (steps_run_ == 0 && tasks.empty()) return;  // nothing done that a resume would pay for again
  json progress = json::object();
  // The reader rebuilds task paths at step + 1, so "step" must be the step before the one the kept
  // tasks belong to.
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
  // Defaults to an empty object when the run keeps no record. go_on_from restores it only when the
  // resumed run has one.
  json_append_member(progress, "written", req_.resources.written ? req_.resources.written->to_json() : json::object());
  holder->left = std::move(progress);
}

// Checks run in this order: counts, next nodes, values and versions, the checkpoint as a whole,
// barriers, then each task entry. The first flaw throws, and only a node missing from the graph is
// reported as a change of the graph rather than as damage.
KeptProgress read_kept_progress(const CompiledGraph& graph, const json& progress, const std::string& subgraph) {
  const std::string label = "subgraph " + quote_text(subgraph) + ": the progress its task filed";
  const auto refuse = [&](const std::string& flaw) { throw std::runtime_error(label + " is damaged: " + flaw); };
  KeptProgress kept;
  if (std::string flaw = integer_flaw(kStepRule, json_member(progress, "step"), &kept.step); !flaw.empty()) refuse(flaw);
  if (std::string flaw = integer_flaw(kStepsRule, json_member(progress, "steps"), &kept.steps); !flaw.empty())
    refuse(flaw);
  Checkpoint& origin = kept.origin;
  origin.channel_values = json_member(progress, "values");
  origin.channel_versions = json_member(progress, "versions");
  const json& next_nodes = json_member(progress, "next_nodes");
  if (!next_nodes.is_array()) refuse("its next_nodes are " + shown_value(next_nodes) + ", not a list");
  for (const auto& node : next_nodes) {
    if (!node.is_string()) refuse("its next_nodes list " + shown_value(node) + ", which is not a node of the graph");
    // A node the graph lacks gets its own message before values are checked, so a changed graph is
    // not blamed on damaged progress.
    if (!graph.find_node(node.get_ref<const std::string&>()))
      throw std::runtime_error("subgraph " + quote_text(subgraph) +
                               " changed since a stop ended its nested run part-way: the progress that run kept "
                               "names node " + quote_text(node.get<std::string>()) +
                               ", which its graph no longer has; resume with the graph it stopped under, or start "
                               "the thread afresh with run()");
    origin.next_nodes.push_back(node.get<std::string>());
  }
  // The origin is shaped like a checkpoint so checkpoint_flaw and tasks_from_checkpoint can read
  // it. A kept frontier goes into metadata, where a saved checkpoint holds it.
  origin.metadata = json::object();
  if (const json& frontier = json_member(progress, "frontier"); !frontier.is_null())
    json_append_member(origin.metadata, "frontier", frontier);
  if (!origin.channel_values.is_object())
    refuse("its values are " + shown_value(origin.channel_values) + ", not an object");
  if (!origin.channel_versions.is_object())
    refuse("its versions are " + shown_value(origin.channel_versions) + ", not an object");
  if (std::string flaw = checkpoint_flaw(origin); !flaw.empty()) refuse(flaw);
  if (std::string flaw = read_barriers(json_member(progress, "barriers"), kept.barriers); !flaw.empty()) refuse(flaw);

  kept.frontier = tasks_from_checkpoint(origin);
  const json& tasks = json_member(progress, "tasks");
  if (!tasks.is_array()) refuse("its tasks are " + shown_value(tasks) + ", not a list");
  std::unordered_map<std::string, std::size_t> by_path;
  for (std::size_t i = 0; i < kept.frontier.size(); ++i)
    by_path.emplace(task_path(kept.step + 1, i, kept.frontier[i].node), i);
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
    // pending_write_flaw checks the write's general shape first. take_filed then checks it against
    // this frontier and refuses duplicates.
    if (std::string flaw = pending_write_flaw(write); !flaw.empty()) refuse(flaw);
    take_filed(graph, kept.frontier, by_path, write, [&] { return label; }, kept.filed);
  }
  return kept;
}

// Takes the place of the state start would otherwise build: table, frontier, barriers, counters
// and filed work all come from the kept progress. The written record is restored first, so a
// damaged one throws before any member changes.
void RunLoop::go_on_from(const json& progress) {
  KeptProgress kept = read_kept_progress(impl_.graph, progress, req_.resources.parent_node);
  if (req_.resources.written) {
    try {
      req_.resources.written->restore(json_member(progress, "written"));
    } catch (const std::runtime_error& error) {
      throw std::runtime_error("subgraph " + quote_text(req_.resources.parent_node) +
                               ": the progress its task filed is damaged: " + error.what());
    }
  }
  table_ = std::make_shared<ChannelTable>(channels_from_checkpoint(impl_.graph, kept.origin));
  frontier_ = std::move(kept.frontier);
  barriers_ = std::move(kept.barriers);
  step_ = kept.step;
  // In range because kStepsRule caps "steps" at the int32 maximum.
  steps_run_ = static_cast<std::int32_t>(kept.steps);
  filed_ = std::move(kept.filed);
}

}  // namespace quillmar::graph::run_loop_detail

namespace quillmar::graph {

// Read as the nested run would read it, and each part-done task's own progress as its node would.
void GraphEngine::check_nested_progress(const json& progress, const std::string& subgraph) const {
  // Reads the progress as go_on_from would, throwing the same errors, without building a table or
  // running anything.
  const run_loop_detail::KeptProgress kept = run_loop_detail::read_kept_progress(impl_->graph, progress, subgraph);
  for (std::size_t i = 0; i < kept.frontier.size(); ++i) {
    const std::string& node = kept.frontier[i].node;
    // Only part-done tasks go to their own node. Finished results were already checked by
    // check_result inside take_filed.
    auto part_done = kept.filed.progress.find(run_loop_detail::task_path(kept.step + 1, i, node));
    if (part_done != kept.filed.progress.end())
      impl_->nodes.at(node)->check_kept_progress(part_done->second, subgraph + "/" + node);
  }
}

}  // namespace quillmar::graph
