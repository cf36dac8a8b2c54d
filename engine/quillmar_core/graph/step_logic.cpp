/*
 * Builds and converts the channel table a super-step works on. A table starts from the graph's
 * declared channels, either at their defaults or from a checkpoint, and writes are merged into it
 * by overwrite or through each channel's reducer, each write bumping that channel's version.
 * Routing reads edges from the compiled graph: plain and conditional edges give targets at once,
 * while barrier edges gather arrivals until every source has completed. next_tasks turns the
 * reached nodes and sends into a frontier, and the remaining functions move frontiers, writes,
 * commands and sends to and from their checkpoint JSON. The table's names keep the graph's
 * declaration order, and the JSON builders and LentChannelValues rely on that order.
 */
#include "graph/step_logic.hpp"

#include <algorithm>
#include <stdexcept>

#include "graph/reduce_into.hpp"
#include "quillmar_core/errors.hpp"
#include "quillmar_core/redact.hpp"
#include "quillmar_core/graph/checkpoint_checks.hpp"
#include "quillmar_core/graph/condition_registry.hpp"

namespace quillmar::graph {

// Names keep the graph's declaration order beside the slot map; every slot starts at the declared
// default with version 0.
ChannelTable initial_channels(const CompiledGraph& graph) {
  ChannelTable table;
  table.names.reserve(graph.channels.size());
  table.slots.reserve(graph.channels.size());
  for (const auto& channel : graph.channels) {
    table.names.push_back(channel.name);
    table.slots.emplace(channel.name, ChannelSlot{channel.default_value, 0});
  }
  return table;
}

namespace {

// `Values` is `const json` to copy the checkpoint's values, `json` to move them.
template <class Values>
ChannelTable table_of(const CompiledGraph& graph, const Checkpoint& checkpoint, Values& values) {
  ChannelTable table;
  table.names.reserve(graph.channels.size());
  table.slots.reserve(graph.channels.size());
  for (const auto& channel : graph.channels) {
    // A checkpoint whose values are not an object gives nothing, so every channel falls back to
    // its default.
    auto stored = values.is_object() ? values.find(channel.name) : values.end();
    // With Values = json the stored member is moved out and left moved-from; with const json,
    // std::move yields a const reference and the value is copied.
    ChannelSlot slot{stored != values.end() ? json(std::move(*stored)) : channel.default_value, 0};
    const json& version = json_member(checkpoint.channel_versions, channel.name);
    // Only a non-negative integer version is taken; any other value, such as -3 or 2.5, leaves the
    // version at 0.
    if (version.is_number_unsigned() || (version.is_number_integer() && version.get<std::int64_t>() >= 0))
      slot.version = version.get<std::uint64_t>();
    table.names.push_back(channel.name);
    table.slots.emplace(channel.name, std::move(slot));
  }
  return table;
}

}  // namespace

// The const checkpoint makes table_of deduce const json, so the checkpoint's values are copied.
ChannelTable channels_from_checkpoint(const CompiledGraph& graph, const Checkpoint& checkpoint) {
  return table_of(graph, checkpoint, checkpoint.channel_values);
}

// Inside this overload checkpoint is a named non-const object, so table_of deduces json and moves
// the values out.
ChannelTable channels_from_checkpoint(const CompiledGraph& graph, Checkpoint&& checkpoint) {
  return table_of(graph, checkpoint, checkpoint.channel_values);
}

LentChannelValues::LentChannelValues(ChannelTable& table, json& values) : table_(table), values_(values) {
  // values_ is replaced by a fresh object, so anything it held before is dropped.
  values_ = json::object();
  values_.get_ref<json::object_t&>().reserve(table_.names.size());
  // Each slot is left moved-from until the destructor hands its value back, in the same name
  // order.
  for (const auto& name : table_.names) json_append_member(values_, name, std::move(table_.slots.at(name).value));
}

LentChannelValues::~LentChannelValues() {
  // The members are the table's names in order; moving a value back allocates nothing.
  auto& members = values_.get_ref<json::object_t&>();
  auto member = members.begin();
  // Members and names are walked in step; the loop stops early if values_ holds fewer members than
  // the table has names.
  for (const auto& name : table_.names) {
    if (member == members.end()) break;
    // Every name has a slot because both are filled together, so find is not checked against end.
    table_.slots.find(name)->second.value = std::move(member->second);
    ++member;
  }
  // values_ is left null so the caller's json keeps no moved-from members.
  values_ = json();
}

// Copies every value in name order and leaves the table as it was.
json channel_values_json(const ChannelTable& table) {
  json out = json::object();
  out.get_ref<json::object_t&>().reserve(table.names.size());
  for (const auto& name : table.names) json_append_member(out, name, table.slots.at(name).value);
  return out;
}

// The same as channel_values_json, listing each channel's version instead of its value.
json channel_versions_json(const ChannelTable& table) {
  json out = json::object();
  out.get_ref<json::object_t&>().reserve(table.names.size());
  for (const auto& name : table.names) json_append_member(out, name, table.slots.at(name).version);
  return out;
}

namespace {

// Applies one write of `writer` (its value given apart, so that it can be moved in) and returns the
// channel's new version.
std::uint64_t merge_write(ChannelTable& table, const CompiledGraph& graph, const std::string& writer,
                          const ChannelWrite& write, json&& value) {
  // The channel must be both in the table and declared in the graph; if either is missing, the
  // throw comes before anything changes.
  auto slot = table.slots.find(write.channel);
  const ChannelSpec* spec = graph.find_channel(write.channel);
  if (slot == table.slots.end() || !spec)
    throw std::runtime_error(quote_text(writer) + " wrote to undeclared channel " + quote_text(write.channel));
  // OVERWRITE replaces the value outright; any other mode goes through the channel's declared
  // reducer.
  if (write.mode == ChannelWrite::OVERWRITE) {
    slot->second.value = std::move(value);
  } else {
    reduce_into(spec->reducer, slot->second.value, std::move(value));
  }
  // Each write adds one, so two writes to a channel at version 4 leave it at 6.
  return ++slot->second.version;
}

}  // namespace

std::vector<AppliedWrite> apply_writes(ChannelTable& table, const CompiledGraph& graph, const std::string& writer,
                                       const std::vector<ChannelWrite>& writes) {
  std::vector<AppliedWrite> applied;
  applied.reserve(writes.size());
  for (const auto& write : writes) {
    // The write's value is copied in, so the list below can still record the value as written,
    // before the reducer ran.
    const std::uint64_t version = merge_write(table, graph, writer, write, json(write.value));
    applied.push_back(AppliedWrite{write.channel, write.value, version, write.mode});
  }
  return applied;
}

// Values move into the table, leaving the caller's writes moved-from, and no record of the writes
// is built.
void merge_writes(ChannelTable& table, const CompiledGraph& graph, const std::string& writer,
                  std::vector<ChannelWrite>&& writes) {
  for (auto& write : writes) merge_write(table, graph, writer, write, std::move(write.value));
}

// Reads only the graph and the result, so nothing in any table changes whether or not it throws.
void check_result(const CompiledGraph& graph, const std::string& node, const NodeResult& result) {
  auto check_writes = [&](const std::vector<ChannelWrite>& writes) {
    for (const auto& write : writes)
      if (!graph.find_channel(write.channel))
        throw std::runtime_error("node " + quote_text(node) + " wrote to undeclared channel " +
                                 quote_text(write.channel));
  };
  check_writes(result.writes);
  if (result.command) {
    check_writes(result.command->updates);
    const std::string& target = result.command->goto_node;
    // An empty target means no goto, and kEndNode passes although it is not a node.
    if (!target.empty() && target != kEndNode && !graph.find_node(target))
      throw std::runtime_error("node " + quote_text(node) + " returned a Command to " + quote_text(target) +
                               ", which is not a node");
  }
  for (const auto& send : result.sends) {
    if (!graph.find_node(send.target_node))
      throw std::runtime_error("node " + quote_text(node) + " sent to " + quote_text(send.target_node) +
                               ", which is not a node");
    // A null input passes as well as an object.
    if (!send.input.is_object() && !send.input.is_null())
      throw std::runtime_error("node " + quote_text(node) + " sent a non-object input to " +
                               quote_text(send.target_node));
  }
}

std::vector<std::string> edge_targets(const CompiledGraph& graph, const std::string& node, const GraphState& state) {
  std::vector<std::string> targets;
  for (std::size_t position : graph.edges_from(node)) {
    const EdgeSpec& edge = graph.edges[position];
    // Barrier edges give no target here; they complete through record_barrier_arrival.
    if (edge.kind == EdgeSpec::Kind::Barrier) continue;
    if (edge.kind == EdgeSpec::Kind::Plain) {
      targets.push_back(edge.target);
      continue;
    }
    // The condition is looked up by name on every call, and the first route whose key equals its
    // result wins.
    EdgeConditionFn condition = ConditionRegistry::instance().get(edge.condition);
    const std::string key = condition(state, edge.definition);
    bool found = false;
    for (const auto& [route, target] : edge.routes) {
      if (route != key) continue;
      targets.push_back(target);
      found = true;
      break;
    }
    if (!found) {
      std::string known;
      // known joins the route keys with commas, e.g. "yes, no", for the error message.
      for (const auto& [route, target] : edge.routes) known += (known.empty() ? "" : ", ") + route;
      // The key may be a value from outside (a model's reply routed by route_channel): the message
      // and the key are error texts, redacted and cut.
      throw RouteMissingError(redact_error_text("node " + quote_text(node) + ": condition " + quote_text(edge.condition) +
                                                " returned " + quote_text(key) +
                                                ", which is not a key of the edge's routes (" + known + ")"),
                              node, edge.condition, redact_error_text(key));
    }
  }
  return targets;
}

std::vector<std::string> record_barrier_arrival(const CompiledGraph& graph, BarrierState& barriers,
                                                const std::string& node) {
  std::vector<std::string> ready;
  for (std::size_t position : graph.edges_from(node)) {
    const EdgeSpec& edge = graph.edges[position];
    if (edge.kind != EdgeSpec::Kind::Barrier) continue;
    // operator[] creates an empty set the first time a source arrives at this target.
    auto& seen = barriers[edge.target];
    seen.insert(node);
    // Joins into one target share its set: fewer names than sources cannot complete this one.
    if (seen.size() < graph.index.distinct_sources[position]) continue;
    bool complete = true;
    // E.g. sources {a, b}: after a arrives, seen = {a} and the barrier waits; after b, both are
    // present, so the target is returned and its set is erased, letting the next round start
    // empty.
    for (const auto& source : edge.sources) complete = complete && seen.count(source);
    if (!complete) continue;
    barriers.erase(edge.target);
    ready.push_back(edge.target);
  }
  return ready;
}

std::vector<Task> next_tasks(const CompiledGraph& graph, const std::vector<std::string>& reached,
                             const std::vector<Send>& sends) {
  std::vector<std::size_t> positions;  // of the reached nodes in definition order; other names drop
  positions.reserve(reached.size());
  for (const auto& name : reached)
    if (auto it = graph.index.nodes.find(name); it != graph.index.nodes.end()) positions.push_back(it->second);
  // Sorting the positions gives definition order, and unique drops a node reached by several
  // edges: reached {c, a, c} at positions 2, 0, 2 gives 0, 2.
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  std::vector<Task> tasks;
  tasks.reserve(positions.size() + sends.size());
  // Edge tasks carry a null input and from_send false.
  for (std::size_t position : positions) tasks.push_back(Task{graph.nodes[position].name, json(), false});
  for (const auto& send : sends)
    if (send.target_node != kEndNode) tasks.push_back(Task{send.target_node, send.input, true});
  return tasks;
}

std::vector<std::string> task_names(const std::vector<Task>& tasks) {
  std::vector<std::string> names;
  names.reserve(tasks.size());
  for (const auto& task : tasks) names.push_back(task.node);
  return names;
}

json frontier_json(const std::vector<Task>& tasks) {
  bool any_send = false;
  for (const auto& task : tasks) any_send = any_send || task.from_send;
  // A frontier with no send tasks is null, so next_nodes alone describes it; otherwise entry i
  // pairs with the name at i in task_names.
  if (!any_send) return json();
  json out = json::array();
  for (const auto& task : tasks) {
    json entry = json::object();
    json_append_member(entry, "node", task.node);
    if (task.from_send) json_append_member(entry, "send", task.input);
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<Task> tasks_from_checkpoint(const Checkpoint& checkpoint) {
  std::vector<Task> tasks;
  const json& frontier = json_member(checkpoint.metadata, "frontier");
  // The frontier is used only when it is a list with exactly one entry per next node; otherwise
  // every task becomes an edge task and any send inputs are lost.
  if (frontier.is_array() && frontier.size() == checkpoint.next_nodes.size()) {
    for (std::size_t i = 0; i < frontier.size(); ++i) {
      const json& entry = frontier[i];
      const bool from_send = entry.is_object() && entry.contains("send");
      // Names come from next_nodes, not from the entry's "node" member.
      tasks.push_back(Task{checkpoint.next_nodes[i], from_send ? entry.at("send") : json(), from_send});
    }
    return tasks;
  }
  for (const auto& name : checkpoint.next_nodes) tasks.push_back(Task{name, json(), false});
  return tasks;
}

json writes_json(const std::vector<ChannelWrite>& writes) {
  json out = json::array();
  for (const auto& write : writes) {
    json entry = json::object();
    json_append_member(entry, "channel", write.channel);
    json_append_member(entry, "value", write.value);
    // These two strings are the only modes filed_writes reads back.
    json_append_member(entry, "mode", write.mode == ChannelWrite::OVERWRITE ? "OVERWRITE" : "REDUCE");
    out.push_back(std::move(entry));
  }
  return out;
}

json command_json(const std::optional<Command>& command) {
  // A missing command becomes null, which filed_result reads back as no command.
  if (!command) return json();
  json out = json::object();
  json_append_member(out, "goto_node", command->goto_node);
  json_append_member(out, "updates", writes_json(command->updates));
  return out;
}

json sends_json(const std::vector<Send>& sends) {
  json out = json::array();
  for (const auto& send : sends) {
    json entry = json::object();
    json_append_member(entry, "target_node", send.target_node);
    json_append_member(entry, "input", send.input);
    out.push_back(std::move(entry));
  }
  return out;
}

namespace {

// "its <subject> <value>, not <expected>", as the stores word what they refuse to read.
[[noreturn]] void not_filed_so(const std::string& subject, const json& value, const char* expected) {
  throw std::runtime_error("its " + subject + " " + shown_value(value) + ", not " + expected);
}

// Writes as writes_json lists them.
std::vector<ChannelWrite> filed_writes(const json& value, const std::string& what) {
  if (!value.is_array()) not_filed_so(what + " are", value, "a list");
  std::vector<ChannelWrite> writes;
  writes.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const json& entry = value[i];
    const json& channel = json_member(entry, "channel");
    const json& mode = json_member(entry, "mode");
    // An entry needs a string channel, a "value" member (null counts, since only its presence is
    // checked) and one of the two mode strings; a bad third entry throws "its writes[2] is …, not
    // a channel write".
    if (!channel.is_string() || !entry.contains("value") || (mode != "OVERWRITE" && mode != "REDUCE"))
      not_filed_so(what + "[" + std::to_string(i) + "] is", entry, "a channel write");
    writes.push_back(ChannelWrite{channel.get<std::string>(), entry.at("value"),
                                  mode == "OVERWRITE" ? ChannelWrite::OVERWRITE : ChannelWrite::REDUCE});
  }
  return writes;
}

}  // namespace

NodeResult filed_result(const PendingWrite& write) {
  NodeResult result;
  result.writes = filed_writes(write.writes, "writes");
  // A null command means none; any other needs a string goto_node, and its updates must be a list.
  if (!write.command.is_null()) {
    const json& target = json_member(write.command, "goto_node");
    if (!target.is_string()) not_filed_so("command is", write.command, "a command");
    result.command = Command{target.get<std::string>(), filed_writes(json_member(write.command, "updates"), "command's updates")};
  }
  // Sends must be a list even when there are none, unlike the command, which may be null.
  if (!write.sends.is_array()) not_filed_so("sends are", write.sends, "a list");
  for (std::size_t i = 0; i < write.sends.size(); ++i) {
    const json& entry = write.sends[i];
    const json& target = json_member(entry, "target_node");
    // An entry needs a string target_node and an "input" member; null input is accepted.
    if (!target.is_string() || !entry.contains("input")) not_filed_so("sends[" + std::to_string(i) + "] is", entry, "a send");
    result.sends.push_back(Send{target.get<std::string>(), entry.at("input")});
  }
  return result;
}

}  // namespace quillmar::graph
