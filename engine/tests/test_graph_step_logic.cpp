// The pure pieces of a super-step: writes, versions, reducers, routing, barriers, frontier order.
#include <gtest/gtest.h>

#include "graph/step_logic.hpp"
#include "graph_test_support.hpp"
#include "quillmar_core/graph/condition_registry.hpp"
#include "quillmar_core/graph/graph_compiler.hpp"
#include "quillmar_core/graph/reducer_registry.hpp"
#include "quillmar_core/graph/retry_policy.hpp"

using namespace quillmar;
using namespace quillmar::graph;
using namespace quillmar::graph::testing;

namespace {

CompiledGraph fan_graph() {
  register_fn_type();
  return GraphCompiler::compile(json::parse(R"({
    "topology_version": 1,
    "channels": {"log": {"reducer": "append"}, "route": {"default": "x"}, "n": {"default": 0}},
    "nodes": {"a": {"type": "fn"}, "b": {"type": "fn"}, "c": {"type": "fn"}, "j": {"type": "fn"}},
    "edges": [{"from": "__start__", "to": "a"},
              {"from": "a", "condition": "route_channel", "routes": {"x": "c", "y": "b"}},
              {"from": "a", "to": "b"},
              {"from": ["b", "c"], "to": "j"}]})"),
                                {});
}

}  // namespace

TEST(StepLogic, ApplyWritesReducesOverwritesAndBumpsVersions) {
  const CompiledGraph graph = fan_graph();
  ChannelTable table = initial_channels(graph);
  // Writes apply in list order, so the final OVERWRITE replaces whatever the two appends built up
  // on "log".
  auto applied = apply_writes(table, graph, "a",
                              {write("log", 1), write("log", json::array({2, 3})), write("n", 5),
                               write("log", json::array({9}), ChannelWrite::OVERWRITE)});
  EXPECT_EQ(table.slots.at("log").value, json::array({9}));
  // "log" took three writes, so its version is 3; the global version checked below counts all four
  // writes, 3 to "log" plus 1 to "n".
  EXPECT_EQ(table.slots.at("log").version, 3u);
  EXPECT_EQ(table.slots.at("n").value, 5);
  EXPECT_EQ(table.global_version(), 4u);
  ASSERT_EQ(applied.size(), 4u);
  // Each applied entry records the value as written and the channel's version right after it: the
  // second write, [2, 3], left "log" at version 2.
  EXPECT_EQ(applied[1].version, 2u);
  EXPECT_EQ(applied[1].value, json::array({2, 3}));
  try {
    // A write to a channel the graph never declared throws, and the message names both the node
    // and the channel.
    apply_writes(table, graph, "b", {write("nope", 1)});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("'b' wrote to undeclared channel 'nope'"), std::string::npos);
  }
}

TEST(StepLogic, WritesGivenAwayGoThroughTheReducerRegisteredUnderTheName) {
  const CompiledGraph graph = fan_graph();
  ChannelTable table = initial_channels(graph);
  // With the "append" reducer an array write is spliced in element by element: 1 then [2, 3] gives
  // [1, 2, 3], not a nested array.
  merge_writes(table, graph, "a", {write("log", 1), write("log", json::array({2, 3})), write("n", 5)});
  EXPECT_EQ(table.slots.at("log").value, json::array({1, 2, 3}));
  EXPECT_EQ(table.slots.at("n").value, 5);
  EXPECT_EQ(table.global_version(), 3u);

  // Swapping the registered "append" reducer shows that merging looks the reducer up by name when
  // the writes arrive. The custom one ignores the current value, so "log" becomes [4, "replaced"].
  // The builtin goes back right after the merge, before the check, since the registry is a
  // process-wide instance other tests use.
  const ReducerFn builtin = ReducerRegistry::instance().get("append");
  ReducerRegistry::instance().register_reducer(
      "append", [](const json&, const json& incoming) { return json::array({incoming, "replaced"}); });
  merge_writes(table, graph, "a", {write("log", 4)});
  ReducerRegistry::instance().register_reducer("append", builtin);
  EXPECT_EQ(table.slots.at("log").value, json::array({4, "replaced"}));
}

TEST(StepLogic, RoutingFollowsConditionsAndNamesAMissingKey) {
  const CompiledGraph graph = fan_graph();
  auto table = std::make_shared<ChannelTable>(initial_channels(graph));
  // "route" still holds its default "x", so the condition sends a to c, and the plain edge adds b
  // after it.
  EXPECT_EQ(edge_targets(graph, "a", GraphState(table)), (std::vector<std::string>{"c", "b"}));
  // "zz" has no entry in the condition's routes, so routing throws with the node, the condition
  // and the key in the message.
  table->slots.at("route").value = "zz";
  try {
    edge_targets(graph, "a", GraphState(table));
    FAIL();
  } catch (const std::runtime_error& e) {
    const std::string message = e.what();
    for (const char* part : {"'a'", "'route_channel'", "'zz'"}) EXPECT_NE(message.find(part), std::string::npos) << message;
  }
}

TEST(StepLogic, BarrierRunsOnceEveryPredecessorCompleted) {
  const CompiledGraph graph = fan_graph();
  BarrierState barriers;
  // j waits on b and c; b arriving twice is kept in a set, so it still counts once.
  EXPECT_TRUE(record_barrier_arrival(graph, barriers, "b").empty());
  EXPECT_TRUE(record_barrier_arrival(graph, barriers, "b").empty());
  EXPECT_EQ(barriers["j"], (std::set<std::string>{"b"}));
  // c completes j's set, so j is returned and its entry is erased, leaving the barrier map empty.
  EXPECT_EQ(record_barrier_arrival(graph, barriers, "c"), (std::vector<std::string>{"j"}));
  EXPECT_TRUE(barriers.empty());
  // a feeds no join, so its arrival records nothing.
  EXPECT_TRUE(record_barrier_arrival(graph, barriers, "a").empty());
}

TEST(StepLogic, JoinsIntoOneTargetShareItsArrivals) {
  register_fn_type();
  const CompiledGraph graph = GraphCompiler::compile(json::parse(R"({
    "topology_version": 1,
    "nodes": {"a": {"type": "fn"}, "b": {"type": "fn"}, "c": {"type": "fn"}, "j": {"type": "fn"}},
    "edges": [{"from": "__start__", "to": "a"},
              {"from": ["a", "b", "a"], "to": "j"},
              {"from": ["b", "c"], "to": "j"}]})"),
                                                     {});
  BarrierState barriers;
  // Both join edges target j and share one arrival set, and the repeated a in the first edge adds
  // no extra requirement. j comes back only once when b arrives, although by then both edges'
  // predecessors are present.
  EXPECT_TRUE(record_barrier_arrival(graph, barriers, "a").empty());
  EXPECT_TRUE(record_barrier_arrival(graph, barriers, "c").empty());
  EXPECT_EQ(record_barrier_arrival(graph, barriers, "b"), (std::vector<std::string>{"j"}));
  EXPECT_EQ(barriers["j"], (std::set<std::string>{"b"}));
}

TEST(StepLogic, NextTasksInDefinitionOrderOnceThenSendsInOrder) {
  const CompiledGraph graph = fan_graph();
  // The finished nodes arrive out of order, with "__end__" and a repeated c among them.
  auto tasks = next_tasks(graph, {"c", "__end__", "a", "c"},
                          {Send{"c", {{"k", 1}}, ""}, Send{"a", {{"k", 2}}, ""}});
  ASSERT_EQ(tasks.size(), 4u);
  // Edge tasks come first in node definition order, each once, with "__end__" dropped; the two
  // sends follow in the order given.
  EXPECT_EQ(task_names(tasks), (std::vector<std::string>{"a", "c", "c", "a"}));
  EXPECT_FALSE(tasks[1].from_send);
  EXPECT_EQ(tasks[3].input, json({{"k", 2}}));

  // The frontier stored in the checkpoint metadata keeps which tasks came from sends and their
  // inputs, so restoring rebuilds the send to c with {"k": 1} rather than a plain task.
  Checkpoint checkpoint;
  checkpoint.next_nodes = task_names(tasks);
  checkpoint.metadata = {{"frontier", frontier_json(tasks)}};
  auto restored = tasks_from_checkpoint(checkpoint);
  ASSERT_EQ(restored.size(), 4u);
  EXPECT_TRUE(restored[2].from_send);
  EXPECT_EQ(restored[2].input, json({{"k", 1}}));
}

TEST(StepLogic, SendInputShadowsChannelsOfTheSameName) {
  const CompiledGraph graph = fan_graph();
  auto table = std::make_shared<ChannelTable>(initial_channels(graph));
  table->slots.at("n").value = 7;
  // A view built with send input overlays it on the channels: a name in both reads from the input,
  // names only in the input are visible too, and the rest fall through to the table.
  GraphState view(table, {{"n", 1}, {"extra", "e"}});
  EXPECT_EQ(view.get("n"), 1);
  EXPECT_EQ(view.get("extra"), "e");
  EXPECT_EQ(view.get("route"), "x");
  // A name found in neither place reads as null instead of throwing.
  EXPECT_TRUE(view.get("missing").is_null());
  // Serializing reports the shadowed value, 1, not the table's 7.
  EXPECT_EQ(view.serialize()["channels"]["n"]["value"], 1);
  EXPECT_EQ(GraphState(table).get("n"), 7);
}

TEST(StepLogic, ConditionHasToolCallsReadsTheLastMessage) {
  auto table = std::make_shared<ChannelTable>();
  table->names = {"messages"};
  table->slots["messages"].value = json::parse(
      R"([{"role": "assistant", "content": "", "tool_calls": [{"id": "1", "type": "function",
          "function": {"name": "f", "arguments": "{}"}}]}])");
  auto condition = ConditionRegistry::instance().get("has_tool_calls");
  // The last message is an assistant turn with tool_calls, so the condition answers the string
  // "true".
  EXPECT_EQ(condition(GraphState(table), json::object()), "true");
  // Once a tool reply is the last message the condition answers "false", even though the earlier
  // assistant turn still carries its calls.
  table->slots["messages"].value.push_back({{"role", "tool"}, {"content", "ok"}, {"tool_call_id", "1"}});
  EXPECT_EQ(condition(GraphState(table), json::object()), "false");
  const auto messages = GraphState(table).get_messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].tool_calls.at(0).name, "f");
  EXPECT_EQ(messages[1].tool_call_id, "1");
}

TEST(StepLogic, RetryDelayFollowsTheFormula) {
  RetryPolicy policy;
  policy.initial_delay_ms = 100;
  policy.backoff_multiplier = 3.0f;
  policy.max_delay_ms = 1000;
  // The delay is initial_delay_ms times backoff_multiplier to the power attempt minus 1, capped at
  // max_delay_ms: attempt 1 gives 100, attempt 3 gives 100 × 9 = 900, and attempt 4 would be 2700
  // but is held at 1000.
  EXPECT_EQ(policy.delay_for(1).count(), 100);
  EXPECT_EQ(policy.delay_for(3).count(), 900);
  EXPECT_EQ(policy.delay_for(4).count(), 1000);
  policy.jitter_pct = 0.5f;
  // Jitter scales the delay by 1 plus jitter_pct times the factor passed: 100 × (1 + 0.5 × 1.0) =
  // 150 and 100 × (1 − 0.5) = 50.
  EXPECT_EQ(policy.delay_for(1, 1.0).count(), 150);
  EXPECT_EQ(policy.delay_for(1, -1.0).count(), 50);
}
