// subgraph: runs a nested graph as part of its parent's run, channels mapped in and out.
#include <stdexcept>
#include <unordered_set>

#include "graph/nested_compile.hpp"
#include "graph/nodes/node_support.hpp"
#include "quillmar_core/errors.hpp"
#include "quillmar_core/graph/graph_engine.hpp"
#include "quillmar_core/graph/node_execution_error.hpp"
#include "quillmar_core/graph/nodes/builtin_nodes.hpp"
#include "quillmar_core/text_lookup.hpp"

namespace quillmar::graph {
namespace {

using ChannelMap = std::vector<std::pair<std::string, std::string>>;  // from -> to, in order

struct SubgraphSettings {
  std::optional<ChannelMap> inputs;   // parent channel -> child channel; default: same names
  std::optional<ChannelMap> outputs;  // child channel -> parent channel; default: same names
  std::int32_t max_steps = RunConfig{}.max_steps;
};

// The child channels the parent has too, in the child's order, each mapped to itself.
ChannelMap shared_channels(const std::vector<std::string>& parent, const std::vector<std::string>& child) {
  const text_lookup::TextSet in_parent(parent);
  ChannelMap map;
  for (const auto& name : child)
    if (in_parent.contains(name)) map.emplace_back(name, name);
  return map;
}

class SubgraphNode : public GraphNode {
 public:
  SubgraphNode(std::string name, SubgraphSettings settings, std::unique_ptr<GraphEngine> engine)
      : name_(std::move(name)), settings_(std::move(settings)), engine_(std::move(engine)) {}

  std::string get_name() override { return name_; }

  void check_kept_progress(const json& progress, const std::string& shown_name) const override {
    engine_->check_nested_progress(progress, shown_name);
  }

  asio::awaitable<NodeResult> run(NodeInput input) override {
    const RunContext& rc = input.ctx;
    rc.check_stop(("before subgraph " + quote_text(rc.shown_node(name_))).c_str());

    const std::vector<std::string> parent_channels = input.state.channel_names();
    std::vector<std::string> child_channels;
    for (const auto& channel : engine_->graph().channels) child_channels.push_back(channel.name);

    json passed = json::object();  // child channel -> value given to the child
    for (const auto& [from, to] : inputs(parent_channels, child_channels)) {
      json value = input.state.get(from);
      if (!value.is_null()) passed[to] = std::move(value);
    }

    // What the nested run writes to a child channel that goes to a reducing parent channel is kept.
    const ChannelMap output_map = outputs(parent_channels, child_channels);
    auto reduces = [&rc](const std::string& parent_channel) {
      const ChannelSpec* target = rc.graph ? rc.graph->find_channel(parent_channel) : nullptr;
      return target && target->reducer != "overwrite";
    };
    std::unordered_set<std::string> reduced;
    for (const auto& [from, to] : output_map)
      if (reduces(to)) reduced.insert(from);
    const auto written = std::make_shared<NestedWrites>(std::move(reduced));

    RunConfig config;
    config.thread_id = rc.thread_id + "/" + name_;
    config.input = passed.empty() ? json() : passed;
    config.max_steps = settings_.max_steps;
    config.stream_mode = rc.stream_mode;
    config.cancel_token = rc.given_cancel_token;
    config.usage = rc.usage;  // the nested run's usage adds up into the parent run's
    config.model_token_budget = rc.model_token_budget;  // against the parent's account (below)

    // The nested run keeps the parent's deadline, budget token and identities.
    RunMetadata metadata;
    metadata.deadline = rc.deadline;
    metadata.trace_id = rc.trace_id;
    metadata.owner_scope = rc.owner_scope;
    metadata.budget_cancel_token = rc.budget_cancel_token;
    EventCallback forward;
    if (input.stream_cb && *input.stream_cb) forward = forwarder(*input.stream_cb);
    // The nested run is part of this one: same run id and phase observers, nodes named "<this>/<node>".
    // Its tool calls go through the parent's gate, tool controller and hooks, its steps count
    // against the parent's ceiling, and it reads the parent's long-term store.
    RunResources resources;
    resources.parent_node = rc.shown_node(name_);
    resources.parent_task_id = rc.task_id;
    resources.run_id = rc.run_id;
    resources.services = rc.services;
    resources.retry_policy = rc.retry_policy;
    resources.steps = rc.steps;
    resources.store = rc.store;
    resources.hook_deliveries = rc.hook_deliveries;
    resources.served_activation = rc.served_activation;
    resources.stop_token = rc.cancel_token;  // whatever stops this run stops the nested one
    resources.stop_token_sources = rc.stop_sources;
    resources.pool_owner = rc.pool_owner;
    resources.written = written;
    resources.token_account = rc.token_account;  // one budget for the run and every run nested in it
    // It goes on from what it had done when a stop ended its task before, and leaves what it got done
    // when a stop ends it now.
    resources.progress = rc.task_progress;
    resources.dispatch_lineage = rc.dispatch_lineage;

    RunResult result;
    try {
      asio::awaitable<RunResult> nested =
          engine_->run_async(config, std::move(metadata), std::move(forward), std::move(resources));
      result = co_await std::move(nested);
    } catch (const NodeExecutionError& error) {
      // The nested node's own failure is this node's failure.
      std::rethrow_exception(error.cause());
    }
    if (result.interrupted)
      throw std::runtime_error("subgraph " + quote_text(name_) + ": its node " + quote_text(result.interrupt_node) +
                               " paused the run; pauses inside a subgraph are not supported");
    const json& marker = json_member(result.output, "_quillmar");
    if (json_member(marker, "max_steps_exhausted") == true)
      throw std::runtime_error("subgraph " + quote_text(name_) + " did not finish: its nested run reached its max_steps (" +
                               std::to_string(settings_.max_steps) + ") with work left");

    // The outputs go through the parent's reducers: a channel under any reducer but overwrite gets
    // the values the nested run wrote to it, each reduced in; an overwrite channel its final value.
    NodeResult out;
    const json& channels = json_member(result.output, "channels");
    for (const auto& [from, to] : output_map) {
      if (reduces(to)) {
        if (const std::vector<json>* values = written->values(from))
          for (const auto& value : *values) out.writes.push_back(ChannelWrite{to, value, ChannelWrite::REDUCE});
        continue;
      }
      const json& final_value = json_member(json_member(channels, from), "value");
      if (final_value != json_member(passed, from))
        out.writes.push_back(ChannelWrite{to, final_value, ChannelWrite::OVERWRITE});
    }
    co_return out;
  }

 private:
  ChannelMap inputs(const std::vector<std::string>& parent, const std::vector<std::string>& child) const {
    return settings_.inputs ? *settings_.inputs : shared_channels(parent, child);
  }

  ChannelMap outputs(const std::vector<std::string>& parent, const std::vector<std::string>& child) const {
    return settings_.outputs ? *settings_.outputs : shared_channels(parent, child);
  }

  // The nested run's events on the parent's sink, named "<this node>/<nested node>". Channel
  // writes are the nested graph's own and stay inside it.
  EventCallback forwarder(const EventCallback& sink) const {
    return [&sink, prefix = name_](const GraphEvent& event) {
      if (event.type == GraphEvent::Type::CHANNEL_WRITE || event.type == GraphEvent::Type::INTERRUPT) return;
      GraphEvent forwarded = event;
      forwarded.node_name = event.node_name.empty() ? prefix : prefix + "/" + event.node_name;
      sink(forwarded);
    };
  }

  std::string name_;
  SubgraphSettings settings_;
  std::unique_ptr<GraphEngine> engine_;
};

std::optional<ChannelMap> channel_map(const nodes::ConfigReader& read, std::string_view key) {
  const json& value = read.member(key);
  if (value.is_null()) return std::nullopt;
  ChannelMap map;
  if (value.is_object()) {
    for (const auto& [from, to] : value.items()) {
      if (!to.is_string() || to.get<std::string>().empty()) read.fail(key, "must map channel names to channel names");
      map.emplace_back(from, to.get<std::string>());
    }
  } else if (value.is_array()) {
    for (const auto& name : value) {
      if (!name.is_string() || name.get<std::string>().empty()) read.fail(key, "must list channel names");
      map.emplace_back(name.get<std::string>(), name.get<std::string>());
    }
  } else {
    read.fail(key, "must be an object mapping channel names, or an array of channel names");
  }
  return map;
}

}  // namespace

std::unique_ptr<GraphNode> make_subgraph_node(const std::string& name, const json& config, const NodeContext& ctx) {
  nodes::ConfigReader read(name, "subgraph", config);
  const json& definition = read.member("definition");
  if (!definition.is_object()) read.fail("definition", "must be a graph definition object");
  SubgraphSettings settings;
  settings.inputs = channel_map(read, "inputs");
  settings.outputs = channel_map(read, "outputs");
  if (auto max_steps = read.integer("max_steps")) {
    if (*max_steps < 1 || *max_steps > INT32_MAX) read.fail("max_steps", "must be a positive step count");
    settings.max_steps = static_cast<std::int32_t>(*max_steps);
  }
  std::unique_ptr<GraphEngine> engine;
  try {
    if (std::optional<NestedCompile> handed = take_nested_compile(config)) {
      json nested = handed->take ? std::move(*handed->definition) : *handed->definition;
      engine = compile_nested(std::move(nested), ctx, *handed->offer);
    } else {
      engine = GraphEngine::compile(definition, ctx);
    }
  } catch (const std::runtime_error& error) {
    throw std::runtime_error("subgraph " + quote_text(name) + ": " + error.what());
  }
  // A nested run has no checkpoints of its own to pause at.
  const CompiledGraph& graph = engine->graph();
  if (!graph.interrupt_before.empty() || !graph.interrupt_after.empty())
    throw std::runtime_error("subgraph " + quote_text(name) +
                             ": its graph pauses (interrupt_before/interrupt_after), and a nested run cannot pause");
  return std::make_unique<SubgraphNode>(name, std::move(settings), std::move(engine));
}

}  // namespace quillmar::graph
