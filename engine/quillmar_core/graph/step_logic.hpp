#pragma once
// The pure pieces of a super-step: channel tables, applying writes, routing, barriers, the next
// frontier. No threads, no stores, no events.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "quillmar_core/graph/channel_write.hpp"
#include "quillmar_core/graph/checkpoint.hpp"
#include "quillmar_core/graph/compiled_graph.hpp"
#include "quillmar_core/graph/graph_state.hpp"
#include "quillmar_core/graph/node_result.hpp"
#include "quillmar_core/json.hpp"

namespace quillmar::graph {

using BarrierState = std::map<std::string, std::set<std::string>>;

// One task of a frontier: an edge task (input null) or a send task (input = the send's overlay).
struct Task {
  std::string node;
  json input;
  bool from_send = false;
};

struct AppliedWrite {
  std::string channel;
  json value;  // the value written (before the reducer)
  std::uint64_t version = 0;  // the channel's version after the write
  ChannelWrite::Mode mode = ChannelWrite::REDUCE;
};

// Every declared channel at its default, version 0.
ChannelTable initial_channels(const CompiledGraph& graph);
// Declared channels from a checkpoint's values and versions; missing ones at their defaults.
ChannelTable channels_from_checkpoint(const CompiledGraph& graph, const Checkpoint& checkpoint);
// The same from a checkpoint that is done with: its values move into the table.
ChannelTable channels_from_checkpoint(const CompiledGraph& graph, Checkpoint&& checkpoint);
json channel_values_json(const ChannelTable& table);

// The values of a table that nothing else reads, lent to a checkpoint while it is saved (a store
// copies what it keeps) and given back when this goes, so that saving copies no value.
class LentChannelValues {
 public:
  LentChannelValues(ChannelTable& table, json& values);
  ~LentChannelValues();
  LentChannelValues(const LentChannelValues&) = delete;
  LentChannelValues& operator=(const LentChannelValues&) = delete;

 private:
  ChannelTable& table_;
  json& values_;
};
// GraphState(table).serialize() of a table that is done with: the values move out of it. The
// object has room for `more_members` (an object that grows past its room copies its members).
json take_state_json(ChannelTable& table, std::size_t more_members = 0);
json channel_versions_json(const ChannelTable& table);

// Applies writes in order (REDUCE through the channel's reducer, OVERWRITE replaces), bumping the
// channel's version by one per write. Throws std::runtime_error for an undeclared channel, naming
// the writer; writes before it stay applied.
std::vector<AppliedWrite> apply_writes(ChannelTable& table, const CompiledGraph& graph, const std::string& writer,
                                       const std::vector<ChannelWrite>& writes);
// The same for writes that are given away: their values move into the table, and nothing is listed.
void merge_writes(ChannelTable& table, const CompiledGraph& graph, const std::string& writer,
                  std::vector<ChannelWrite>&& writes);

// Throws std::runtime_error when a node's result writes an undeclared channel, sends to or names as
// goto_node something that is not a node (goto may be __end__), or sends an input that is not an
// object or null.
void check_result(const CompiledGraph& graph, const std::string& node, const NodeResult& result);

// Targets of the plain and conditional edges leaving `node`, in edge order. Conditions see `state`.
// Throws std::runtime_error when a condition's key is not among its routes.
std::vector<std::string> edge_targets(const CompiledGraph& graph, const std::string& node, const GraphState& state);

// Records that `node` completed. Returns the joins whose predecessors have now all completed, in edge
// order, and resets their sets.
std::vector<std::string> record_barrier_arrival(const CompiledGraph& graph, BarrierState& barriers,
                                                const std::string& node);

// The next frontier: each node reached by an edge once, in node definition order, then one task per
// send, in send order. __end__ is dropped.
std::vector<Task> next_tasks(const CompiledGraph& graph, const std::vector<std::string>& reached,
                             const std::vector<Send>& sends);

// Frontier <-> checkpoint form: next_nodes holds the node names; sends' inputs live in
// metadata["frontier"] when any task came from a send.
std::vector<std::string> task_names(const std::vector<Task>& tasks);
json frontier_json(const std::vector<Task>& tasks);
std::vector<Task> tasks_from_checkpoint(const Checkpoint& checkpoint);

// Pending-write form of a node result and back. filed_result takes only what the run loop files
// (lists of writes and sends, write modes OVERWRITE or REDUCE, a command or null) and throws
// std::runtime_error saying which member is not so.
json writes_json(const std::vector<ChannelWrite>& writes);
json command_json(const std::optional<Command>& command);
json sends_json(const std::vector<Send>& sends);
NodeResult filed_result(const PendingWrite& write);

}  // namespace quillmar::graph
