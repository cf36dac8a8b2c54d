// The run loop end to end with in-process nodes and the in-memory checkpoint store.
#include <gtest/gtest.h>

#include <atomic>

#include "graph_test_support.hpp"
#include "quillmar_core/errors.hpp"
#include "quillmar_core/graph/node_execution_error.hpp"
#include "quillmar_core/graph/node_interrupt.hpp"
#include "quillmar_core/graph/reducer_registry.hpp"

using namespace quillmar;
using namespace quillmar::graph;
using namespace quillmar::graph::testing;

namespace {

// Compiles `text` (nodes of type "fn" named after their body) with an in-memory store.
struct Harness {
  // The store is shared with the engine so tests can read checkpoints and pending writes straight
  // from it after a run.
  std::shared_ptr<InMemoryCheckpointStore> store = std::make_shared<InMemoryCheckpointStore>();
  std::unique_ptr<GraphEngine> engine;
  // Collects every event from every stream call on this harness, in arrival order.
  std::vector<GraphEvent> events;

  explicit Harness(const char* text) {
    register_fn_type();
    engine = GraphEngine::compile(json::parse(text), {}, store);
  }
  // The thread defaults to "t", so repeated calls on one harness share a thread history unless
  // another name is given.
  RunResult run(json input, const std::string& thread = "t", std::int32_t max_steps = 50) {
    RunConfig config;
    config.thread_id = thread;
    config.input = std::move(input);
    config.max_steps = max_steps;
    return engine->run(config);
  }
  RunResult stream(json input, StreamMode mode) {
    RunConfig config;
    config.thread_id = "t";
    config.input = std::move(input);
    config.stream_mode = mode;
    // The callback captures this harness. That holds here because run_stream returns only after
    // the run ends.
    return engine->run_stream(config, [this](const GraphEvent& e) { events.push_back(e); });
  }
};

// Carries an id so a test can tell which attempt's or reducer's exception came through.
struct Boom : std::runtime_error {
  explicit Boom(int id) : std::runtime_error("boom"), id(id) {}
  int id;
};

// Start leads to right and left, with right listed first. Join has one edge from both, so it runs
// once after both have finished.
const char* kFanOut = R"({
  "topology_version": 1,
  "channels": {"log": {"reducer": "append"}, "seen": {"reducer": "append"}},
  "nodes": {"start": {"type": "fn"}, "left": {"type": "fn"}, "right": {"type": "fn"}, "join": {"type": "fn"}},
  "edges": [{"from": "__start__", "to": "start"}, {"from": "start", "to": "right"}, {"from": "start", "to": "left"},
            {"from": ["left", "right"], "to": "join"}, {"from": "join", "to": "__end__"}]})";

}  // namespace

TEST(GraphRun, StepTasksSeeStepStartStateAndMergeInDefinitionOrder) {
  bodies()["start"] = [](const NodeInput&) { return writes({write("log", "start")}); };
  // Left and right run in the same step. Both see log as it stood after start, so "seen" gets
  // ["start"] twice, never each other's write.
  bodies()["left"] = [](const NodeInput& in) { return writes({write("log", "left"), write("seen", in.state.get("log"))}); };
  bodies()["right"] = [](const NodeInput& in) { return writes({write("log", "right"), write("seen", in.state.get("log"))}); };
  bodies()["join"] = [](const NodeInput&) { return writes({write("log", "join")}); };
  Harness h(kFanOut);
  RunResult result = h.run(json::object());
  // Log merges left before right even though the edge to right comes first. Writes follow the node
  // order in the definition. Appending an array adds its elements, so seen is ["start", "start"].
  EXPECT_EQ(value_of(result, "log"), json::parse(R"(["start", "left", "right", "join"])"));
  EXPECT_EQ(value_of(result, "seen"), json::parse(R"(["start", "start"])"));
  EXPECT_EQ(result.execution_trace, (std::vector<std::string>{"start", "left", "right", "join"}));
  EXPECT_EQ(result.output["channels"]["log"]["version"], 4);
  EXPECT_EQ(result.output["global_version"], 6);
  // Three steps: start, then left with right, then join.
  EXPECT_EQ(result.output["_quillmar"], json::parse(R"({"max_steps_exhausted": false, "steps": 3})"));
  EXPECT_FALSE(result.interrupted);
}

TEST(GraphRun, CommandAndSendsRouteTheNextStep) {
  bodies()["start"] = [](const NodeInput&) {
    NodeResult result;
    // The command sends control to left with its own write. Each Send starts a separate right task
    // whose state is overlaid with the Send's values.
    result.command = Command{"left", {write("log", "cmd")}};
    result.sends = {Send{"right", {{"item", 1}}, ""}, Send{"right", {{"item", 2}, {"log", "shadow"}}, ""}};
    return result;
  };
  bodies()["left"] = [](const NodeInput&) { return writes({write("log", "left")}); };
  bodies()["right"] = [](const NodeInput& in) {
    return writes({write("seen", json::array({in.state.get("item"), in.state.get("log")}))});
  };
  bodies()["join"] = [](const NodeInput&) { return writes({write("log", "join")}); };
  Harness h(kFanOut);
  RunResult result = h.run(json::object());
  // Left runs once and right only for the two Sends, so start's static edges add no tasks here.
  EXPECT_EQ(result.execution_trace, (std::vector<std::string>{"start", "left", "right", "right", "join"}));
  // The first right sees item 1 and the log ["cmd"]. The second sees log overlaid as "shadow".
  // Appending the array pair [1, ["cmd"]] adds its two elements.
  EXPECT_EQ(value_of(result, "seen"), json::parse(R"([1, ["cmd"], 2, "shadow"])"));
  // The overlay value "shadow" never reaches the log channel itself.
  EXPECT_EQ(value_of(result, "log"), json::parse(R"(["cmd", "left", "join"])"));
}

TEST(GraphRun, MaxStepsEndsTheRunNormallyWithTheMarker) {
  bodies()["loop"] = [](const NodeInput&) { return writes({write("log", 1)}); };
  Harness h(R"({"topology_version": 1, "channels": {"log": {"reducer": "append"}},
               "nodes": {"loop": {"type": "fn"}},
               "edges": [{"from": "__start__", "to": "loop"}, {"from": "loop", "to": "loop"}]})");
  // The loop has no end edge, so only max_steps stops it. It stops after three steps, each
  // appending once.
  RunResult result = h.run(json::object(), "t", 3);
  EXPECT_EQ(result.output["_quillmar"]["max_steps_exhausted"], true);
  EXPECT_EQ(result.output["_quillmar"]["steps"], 3);
  EXPECT_EQ(value_of(result, "log").size(), 3u);
  auto latest = h.store->load_latest("t");
  // The last checkpoint still names loop as next, so the thread can be continued from where it
  // stopped.
  EXPECT_EQ(latest->next_nodes, (std::vector<std::string>{"loop"}));
}

TEST(GraphRun, InputIsCheckedAndWrittenAsStart) {
  bodies()["only"] = [](const NodeInput&) { return NodeResult{}; };
  Harness h(R"({"topology_version": 1, "channels": {"x": {"reducer": "append", "default": [0]}},
               "nodes": {"only": {"type": "fn"}}, "edges": [{"from": "__start__", "to": "only"}]})");
  // Input is written before any node runs, through the channel's reducer: default [0] plus 1 gives
  // [0, 1]. A null input leaves the default. Each case uses its own thread so earlier values do
  // not pile up.
  EXPECT_EQ(value_of(h.run({{"x", 1}}), "x"), json::parse("[0, 1]"));
  EXPECT_EQ(value_of(h.run(nullptr, "t2"), "x"), json::parse("[0]"));
  // An input that is not an object, or names a channel not declared, is refused before the run
  // starts.
  EXPECT_THROW(h.run(json::array(), "t3"), std::invalid_argument);
  EXPECT_THROW(h.run({{"undeclared", 1}}, "t4"), std::invalid_argument);
}

TEST(GraphRun, CheckpointsCarryPhasesSourcesAndJoinTheThreadHistory) {
  bodies()["start"] = [](const NodeInput&) { return NodeResult{}; };
  bodies()["left"] = bodies()["right"] = bodies()["join"] = bodies()["start"];
  Harness h(kFanOut);
  RunResult first = h.run(json::object());
  auto history = h.engine->get_state_history("t", 0);
  // One checkpoint for the input plus one per step: start, left with right, join.
  ASSERT_EQ(history.size(), 4u);  // input + three steps, newest first
  EXPECT_EQ(history.front().id, first.checkpoint_id);
  EXPECT_EQ(history.back().metadata["source"], "input");
  EXPECT_EQ(history.front().metadata["source"], "loop");
  // Each checkpoint's parent is the next older one, so the history is a single chain.
  for (std::size_t i = 0; i + 1 < history.size(); ++i) EXPECT_EQ(history[i].parent_id, history[i + 1].id);
  // After the left-and-right step, join is next and the barrier is empty, because both of its
  // sources have arrived.
  EXPECT_EQ(history[1].barrier_state, (std::map<std::string, std::set<std::string>>{}));
  EXPECT_EQ(history[1].next_nodes, (std::vector<std::string>{"join"}));
  EXPECT_EQ(history.front().schema_version, 4u);

  h.run(json::object());
  auto second = h.engine->get_state_history("t", 0);
  EXPECT_EQ(second.size(), 8u);
  // The second run on "t" adds four more. The oldest of them, the new input checkpoint, hangs off
  // the first run's last checkpoint.
  EXPECT_EQ(second[3].parent_id, first.checkpoint_id);
}

TEST(GraphRun, InterruptBeforeAndAfterPauseAndResumeContinues) {
  bodies()["a"] = [](const NodeInput&) { return writes({write("log", "a")}); };
  bodies()["b"] = [](const NodeInput& in) {
    return writes({write("log", in.ctx.resume_value ? *in.ctx.resume_value : json("no answer"))});
  };
  Harness h(R"({"topology_version": 1, "channels": {"log": {"reducer": "append"}},
               "nodes": {"a": {"type": "fn"}, "b": {"type": "fn"}},
               "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "b"}, {"from": "b", "to": "__end__"}],
               "interrupt_before": ["b"], "interrupt_after": ["a"]})");
  // The interrupt after a pauses with a's write kept. The interrupt value records the reason and a
  // null value.
  RunResult paused = h.run(json::object());
  EXPECT_TRUE(paused.interrupted);
  EXPECT_EQ(paused.interrupt_node, "a");
  EXPECT_EQ(paused.interrupt_value, json::parse(R"({"reason": "interrupt_after", "value": null})"));
  EXPECT_EQ(h.store->load_latest("t")->interrupt_phase, CheckpointPhase::After);

  // Resuming with null stops again, this time before b, and records the Before phase.
  RunResult before = h.engine->resume("t", nullptr);
  EXPECT_TRUE(before.interrupted);
  EXPECT_EQ(before.interrupt_node, "b");
  EXPECT_EQ(before.interrupt_value["reason"], "interrupt_before");
  EXPECT_EQ(h.store->load_latest("t")->interrupt_phase, CheckpointPhase::Before);

  // The final resume runs b with "yes" as its resume_value, so the log ends as ["a", "yes"].
  RunResult done = h.engine->resume("t", "yes");
  EXPECT_FALSE(done.interrupted);
  EXPECT_EQ(value_of(done, "log"), json::parse(R"(["a", "yes"])"));
}

TEST(GraphRun, NodeInterruptResumesWithValueAndAppendsAUserTurn) {
  bodies()["ask"] = [](const NodeInput& in) -> NodeResult {
    // The first pass has no resume value and pauses with a reason and a value. The resume reruns
    // this node with the caller's value.
    if (!in.ctx.resume_value) throw NodeInterrupt("need approval", {{"q", "ok?"}});
    return writes({write("answer", *in.ctx.resume_value)});
  };
  const char* definition = R"({"topology_version": 1,
      "channels": {"messages": {"reducer": "append"}, "answer": {}},
      "nodes": {"ask": {"type": "fn"}}, "edges": [{"from": "__start__", "to": "ask"}, {"from": "ask", "to": "__end__"}]})";
  Harness h(definition);
  RunResult paused = h.run({{"messages", {{{"role", "user"}, {"content", "hi"}}}}});
  EXPECT_TRUE(paused.interrupted);
  EXPECT_EQ(paused.interrupt_value, json::parse(R"({"reason": "need approval", "value": {"q": "ok?"}})"));
  auto checkpoint = h.store->load_latest("t");
  EXPECT_EQ(checkpoint->interrupt_phase, CheckpointPhase::NodeInterrupt);
  EXPECT_EQ(checkpoint->current_node, "ask");

  RunResult done = h.engine->resume("t", {{"approved", true}});
  EXPECT_EQ(value_of(done, "answer"), json::parse(R"({"approved": true})"));
  const json messages = value_of(done, "messages");
  ASSERT_EQ(messages.size(), 2u);
  // The resume value is also added as a user message, with its JSON as compact text.
  EXPECT_EQ(messages[1], json::parse(R"({"role": "user", "content": "{\"approved\":true}"})"));

  // No user turn while an assistant message still waits for its tool results.
  Harness pending(definition);
  pending.run({{"messages", json::parse(R"([{"role": "assistant", "content": "",
      "tool_calls": [{"id": "c1", "type": "function", "function": {"name": "f", "arguments": "{}"}}]}])")}});
  // The last message is an assistant turn whose tool call has no result yet. The resume adds no
  // user message, and messages keeps its one entry.
  EXPECT_EQ(value_of(pending.engine->resume("t", "yes"), "messages").size(), 1u);
}

TEST(GraphRun, ResumeFromUsesExactlyTheNamedCheckpoint) {
  std::atomic<int> calls{0};
  bodies()["ask"] = [&](const NodeInput& in) -> NodeResult {
    ++calls;
    if (!in.ctx.resume_value) throw NodeInterrupt("q", nullptr);
    return writes({write("answer", *in.ctx.resume_value)});
  };
  Harness h(R"({"topology_version": 1, "channels": {"answer": {}},
               "nodes": {"ask": {"type": "fn"}}, "edges": [{"from": "__start__", "to": "ask"}]})");
  const std::string paused_at = h.run(json::object()).checkpoint_id;
  EXPECT_EQ(value_of(h.engine->resume("t", 1), "answer"), 1);
  RunConfig config;
  config.thread_id = "t";
  // This resumes from the earlier paused checkpoint even though the thread has since moved on. The
  // node reruns with 2.
  RunResult again = h.engine->resume_from(config, paused_at, 2, {}, {}, {});
  EXPECT_EQ(value_of(again, "answer"), 2);
  EXPECT_THROW(h.engine->resume_from(config, "missing-id", nullptr, {}, {}, {}), std::runtime_error);
  // Three calls: the pausing run, the resume and resume_from. The unknown id throws before any
  // node runs.
  EXPECT_EQ(calls.load(), 3);
}

TEST(GraphRun, RetriesThenFailsWithTheOriginalCause) {
  std::atomic<int> calls{0};
  bodies()["flaky"] = [&](const NodeInput& in) -> NodeResult {
    ++calls;
    // Attempts count from 1. With max_retries 2 there are three attempts; the first two throw and
    // the third writes 3.
    if (in.ctx.attempt < 3) throw Boom(in.ctx.attempt);
    return writes({write("log", in.ctx.attempt)});
  };
  Harness h(R"({"topology_version": 1, "channels": {"log": {"reducer": "append"}},
               "nodes": {"flaky": {"type": "fn", "retry_policy": {"max_retries": 2, "initial_delay_ms": 1}}},
               "edges": [{"from": "__start__", "to": "flaky"}]})");
  EXPECT_EQ(value_of(h.run(json::object()), "log"), json::parse("[3]"));
  EXPECT_EQ(calls.load(), 3);

  RetryPolicy one;
  one.max_retries = 1;
  one.initial_delay_ms = 1;
  // The per-node policy overrides the one in the definition. One retry means two attempts, both of
  // which throw.
  h.engine->set_node_retry_policy("flaky", one);
  calls = 0;
  try {
    h.run(json::object(), "t2");
    FAIL() << "the run did not fail";
  } catch (const NodeExecutionError& e) {
    EXPECT_EQ(e.node_name(), "flaky");
    EXPECT_EQ(e.attempts(), 2);
    try {
      std::rethrow_exception(e.cause());
    } catch (const Boom& boom) {
      // The cause is the last attempt's own exception, with id 2.
      EXPECT_EQ(boom.id, 2);
    }
  }
  EXPECT_EQ(calls.load(), 2);
}

TEST(GraphRun, InterruptsAndCancellationAreNeverRetried) {
  std::atomic<int> calls{0};
  bodies()["stop"] = [&](const NodeInput&) -> NodeResult {
    ++calls;
    throw CancelledError("tool cancelled");
  };
  Harness h(R"({"topology_version": 1, "nodes": {"stop": {"type": "fn"}},
               "edges": [{"from": "__start__", "to": "stop"}], "retry_policy": {"max_retries": 3, "initial_delay_ms": 1}})");
  // The graph allows three retries, yet cancellation ends the run after a single call. It arrives
  // as CancelledError, not wrapped as a node failure.
  EXPECT_THROW(h.run(json::object()), CancelledError);
  EXPECT_EQ(calls.load(), 1);
  bodies()["stop"] = [&](const NodeInput&) -> NodeResult {
    ++calls;
    throw NodeInterrupt("wait", nullptr);
  };
  // A NodeInterrupt pauses the run at once, also after a single call.
  EXPECT_TRUE(h.run(json::object(), "t2").interrupted);
  EXPECT_EQ(calls.load(), 2);
}

TEST(GraphRun, StopChecksSayWhyAndKeepTheLastCheckpoint) {
  auto token = std::make_shared<CancelToken>();
  // Each step adds 20 tokens and cancels the token. The work-to-work loop never ends by itself, so
  // only a stop check ends each run below.
  bodies()["work"] = [&](const NodeInput& in) {
    in.ctx.usage->add({10, 10, 20});
    token->cancel();
    return writes({write("log", 1)});
  };
  Harness h(R"({"topology_version": 1, "channels": {"log": {"reducer": "append"}},
               "nodes": {"work": {"type": "fn"}},
               "edges": [{"from": "__start__", "to": "work"}, {"from": "work", "to": "work"}]})");
  auto expect_stop = [&](const RunConfig& config, const RunMetadata& metadata, const char* words) {
    try {
      h.engine->run(config, metadata);
      FAIL() << "run did not stop";
    } catch (const CancelledError& e) {
      EXPECT_NE(std::string(e.what()).find(words), std::string::npos) << e.what();
    }
  };
  RunConfig config;
  config.thread_id = "cancel";
  config.input = json::object();
  config.cancel_token = token;
  expect_stop(config, {}, "cancelled");
  auto latest = h.store->load_latest("cancel");
  ASSERT_TRUE(latest);
  // The cancel takes effect only after the step completes. Its write and the next node are in the
  // checkpoint.
  EXPECT_EQ(latest->channel_values["log"], json::parse("[1]"));  // the step that finished was kept
  EXPECT_EQ(latest->next_nodes, (std::vector<std::string>{"work"}));

  config.cancel_token = nullptr;
  config.thread_id = "budget";
  // No token now. At 20 tokens a step, a budget of 30 is exceeded by the second step.
  config.model_token_budget = 30;
  expect_stop(config, {}, "budget exhausted");

  config.model_token_budget = 0;
  config.thread_id = "deadline";
  RunMetadata metadata;
  // A timeout of 0 is already past when the run starts.
  metadata.set_timeout_ms(0);
  expect_stop(config, metadata, "deadline exceeded");

  RunMetadata budget;
  budget.budget_cancel_token = std::make_shared<CancelToken>();
  // An already cancelled budget token is reported as an exhausted budget, not as a cancellation.
  budget.budget_cancel_token->cancel();
  config.thread_id = "budget-token";
  expect_stop(config, budget, "budget exhausted");
}

TEST(GraphRun, AResumeAfterAFailureRerunsOnlyUnfinishedTasks) {
  std::atomic<int> left_calls{0}, right_calls{0};
  bool fail_right = true;
  bodies()["start"] = [](const NodeInput&) { return NodeResult{}; };
  bodies()["left"] = [&](const NodeInput&) {
    ++left_calls;
    return writes({write("log", "left")});
  };
  bodies()["right"] = [&](const NodeInput&) {
    ++right_calls;
    if (fail_right) throw Boom(0);
    return writes({write("log", "right")});
  };
  bodies()["join"] = [](const NodeInput&) { return writes({write("log", "join")}); };
  Harness h(kFanOut);
  EXPECT_THROW(h.run(json::object()), NodeExecutionError);
  auto latest = h.store->load_latest("t");
  // Left finished in the failed step. Its write is kept as the one pending write against the last
  // checkpoint.
  ASSERT_EQ(h.store->get_writes("t", latest->id).size(), 1u);
  fail_right = false;
  // The resume reruns only right, and the pending write is used up. Left still has one call, right
  // has two, and no writes remain.
  RunResult done = h.engine->resume("t", nullptr);
  EXPECT_EQ(value_of(done, "log"), json::parse(R"(["left", "right", "join"])"));
  EXPECT_EQ(left_calls.load(), 1);
  EXPECT_EQ(right_calls.load(), 2);
  EXPECT_TRUE(h.store->get_writes("t", latest->id).empty());
}

TEST(GraphRun, StreamModesAdmitTheirEvents) {
  bodies()["a"] = [](const NodeInput& in) {
    (*in.stream_cb)(GraphEvent{GraphEvent::Type::LLM_TOKEN, "a", "tok"});
    return writes({write("log", 1)});
  };
  const char* definition = R"({"topology_version": 1, "channels": {"log": {"reducer": "append"}},
      "nodes": {"a": {"type": "fn"}}, "edges": [{"from": "__start__", "to": "a"}]})";
  auto types = [](const std::vector<GraphEvent>& events) {
    std::vector<GraphEvent::Type> out;
    for (const auto& e : events) out.push_back(e.type);
    return out;
  };
  using T = GraphEvent::Type;
  Harness events(definition);
  events.stream({{"log", 0}}, StreamMode::EVENTS);
  // EVENTS keeps node start and end but drops the node's token event.
  EXPECT_EQ(types(events.events), (std::vector<T>{T::NODE_START, T::NODE_END}));
  // Node events and a node's writes name the task: "<parent checkpoint>/<step>/<index>/<node>".
  const json& task = events.events[1].data["task_id"];
  ASSERT_TRUE(task.is_string());
  EXPECT_TRUE(task.get<std::string>().ends_with("/1/0/a")) << task;
  EXPECT_EQ(events.events[1].data, json({{"channels", json::array({"log"})}, {"task_id", task}}));

  Harness tokens(definition);
  tokens.stream({{"log", 0}}, StreamMode::TOKENS);
  EXPECT_EQ(types(tokens.events), (std::vector<T>{T::LLM_TOKEN}));

  Harness updates(definition);
  updates.stream({{"log", 0}}, StreamMode::UPDATES);
  ASSERT_EQ(types(updates.events), (std::vector<T>{T::CHANNEL_WRITE, T::CHANNEL_WRITE}));
  EXPECT_EQ(updates.events[0].node_name, "__start__");
  json written = updates.events[1].data;
  EXPECT_TRUE(written["task_id"].get<std::string>().ends_with("/1/0/a")) << written;
  written.erase("task_id");
  // The input write from __start__ comes first and takes version 1, so a's write to log has
  // version 2.
  EXPECT_EQ(written, json::parse(R"({"channel": "log", "value": 1, "version": 2, "mode": "REDUCE"})"));

  Harness values(definition);
  RunResult result = values.stream({{"log", 0}}, StreamMode::VALUES);
  // One VALUES event after the input and one after the single step. The last equals the output
  // without its _quillmar marker.
  ASSERT_EQ(values.events.size(), 2u);  // after the input and after the one step
  EXPECT_EQ(values.events[1].node_name, "");
  json final_state = result.output;
  final_state.erase("_quillmar");
  EXPECT_EQ(values.events[1].data, final_state);

  Harness debug(definition);
  // Modes combine as flags. DEBUG adds step, task_id and attempt to the start event and
  // duration_ms to the end event.
  debug.stream({{"log", 0}}, StreamMode::EVENTS | StreamMode::DEBUG);
  for (const char* key : {"step", "task_id", "attempt"}) EXPECT_TRUE(debug.events[0].data.contains(key)) << key;
  EXPECT_TRUE(debug.events[1].data.contains("duration_ms"));
}

TEST(GraphRun, UsageSumsPerRunAndAcrossRunsThroughTheCallersAccumulator) {
  bodies()["a"] = [](const NodeInput& in) {
    in.ctx.usage->add({3, 4, 7});
    return NodeResult{};
  };
  Harness h(R"({"topology_version": 1, "nodes": {"a": {"type": "fn"}}, "edges": [{"from": "__start__", "to": "a"}]})");
  RunConfig config;
  // The caller's accumulator outlives the runs. Each result reports only its own run, 7 tokens,
  // while the accumulator sums both runs to 14.
  config.usage = std::make_shared<UsageAccumulator>();
  for (int i = 0; i < 2; ++i) {
    RunResult result = h.engine->run(config);
    EXPECT_EQ(result.usage.total_tokens, 7);
  }
  EXPECT_EQ(config.usage->snapshot().total_tokens, 14);
}

TEST(GraphRun, ResumeIfExistsStartsFromTheLatestState) {
  bodies()["a"] = [](const NodeInput&) { return NodeResult{}; };
  Harness h(R"({"topology_version": 1, "channels": {"messages": {"reducer": "append"}},
               "nodes": {"a": {"type": "fn"}}, "edges": [{"from": "__start__", "to": "a"}]})");
  h.run({{"messages", "one"}});
  RunConfig config;
  config.thread_id = "t";
  config.input = {{"messages", "two"}};
  // Without resume_if_exists, a run on an existing thread starts from the defaults. The earlier
  // "one" is gone.
  EXPECT_EQ(value_of(h.engine->run(config), "messages"), json::parse(R"(["two"])"));
  config.resume_if_exists = true;
  config.input = {{"messages", "three"}};
  // With resume_if_exists, the latest state is loaded first and the new input is appended to it.
  EXPECT_EQ(value_of(h.engine->run(config), "messages"), json::parse(R"(["two", "three"])"));
}

TEST(GraphRun, AsyncRunDrivesTheSameLoop) {
  bodies()["a"] = [](const NodeInput&) { return writes({write("log", "async")}); };
  Harness h(R"({"topology_version": 1, "channels": {"log": {"reducer": "append"}},
               "nodes": {"a": {"type": "fn"}}, "edges": [{"from": "__start__", "to": "a"}]})");
  asio::io_context io;
  RunResult result;
  RunConfig config;
  config.thread_id = "t";
  // The handler receives the exception pointer and the result. io.run() returns once the coroutine
  // has finished.
  asio::co_spawn(io, h.engine->run_async(config), [&](std::exception_ptr e, RunResult r) {
    ASSERT_FALSE(e);
    result = std::move(r);
  });
  io.run();
  EXPECT_EQ(value_of(result, "log"), json::parse(R"(["async"])"));
}

TEST(GraphRun, UpdateStateAndForkWriteNewCheckpoints) {
  bodies()["a"] = [](const NodeInput&) { return NodeResult{}; };
  Harness h(R"({"topology_version": 1, "channels": {"log": {"reducer": "append"}},
               "nodes": {"a": {"type": "fn"}}, "edges": [{"from": "__start__", "to": "a"}]})");
  h.run({{"log", 1}});
  // The update goes through the reducer, so log becomes [1, 2]. It is stored as its own Updated
  // checkpoint.
  h.engine->update_state("t", {{"log", 2}}, "");
  auto updated = h.store->load_latest("t");
  EXPECT_EQ(updated->interrupt_phase, CheckpointPhase::Updated);
  EXPECT_EQ(updated->metadata["source"], "update");
  EXPECT_EQ((*h.engine->get_state("t"))["channels"]["log"]["value"], json::parse("[1, 2]"));
  // The fork copies t's latest state into t2 and returns the new checkpoint's id.
  const std::string forked = h.engine->fork("t", "t2", "");
  EXPECT_EQ(h.store->load_latest("t2")->id, forked);
  EXPECT_EQ(h.store->load_latest("t2")->metadata["source"], "fork");
  EXPECT_THROW(h.engine->update_state("t", {{"nope", 1}}, ""), std::invalid_argument);
  h.engine->set_checkpoint_store(nullptr);
  // With no store, fork throws and get_state returns empty.
  EXPECT_THROW(h.engine->fork("t", "t3", ""), std::runtime_error);
  EXPECT_FALSE(h.engine->get_state("t"));
}

TEST(GraphRun, LifecyclePhasesAreRaisedAtFixedPoints) {
  struct Recorder : LifecycleListener {
    std::vector<std::string> types;
    std::string owner;
    void on_phase(const LifecycleEvent& event) override {
      types.push_back(event.type);
      owner = event.owner_scope;
    }
  };
  auto recorder = std::make_shared<Recorder>();
  bodies()["a"] = [](const NodeInput&) { return NodeResult{}; };
  Harness h(R"({"topology_version": 1, "nodes": {"a": {"type": "fn"}}, "edges": [{"from": "__start__", "to": "a"}]})");
  h.engine->set_lifecycle_listener(recorder);
  RunConfig config;
  config.thread_id = "t";
  RunMetadata metadata;
  metadata.owner_scope = "tenant-1";
  h.engine->run(config, metadata);
  // A one-node run raises one checkpoint_published for the input and one for its single step. The
  // owner scope is taken from the run metadata.
  EXPECT_EQ(recorder->types, (std::vector<std::string>{"message_admitted", "checkpoint_published",
                                                       "checkpoint_published", "before_terminal_publication"}));
  EXPECT_EQ(recorder->owner, "tenant-1");

  recorder->types.clear();
  bodies()["a"] = [](const NodeInput&) -> NodeResult { throw Boom(1); };
  EXPECT_THROW(h.engine->run(config), NodeExecutionError);
  EXPECT_EQ(recorder->types.back(), "run_failed");
  config.cancel_token = std::make_shared<CancelToken>();
  config.cancel_token->cancel();
  // A token cancelled before the run starts still ends it with CancelledError. The last phase
  // raised is run_cancelled.
  EXPECT_THROW(h.engine->run(config), CancelledError);
  EXPECT_EQ(recorder->types.back(), "run_cancelled");
}

TEST(GraphRun, ReducerFailuresTravelUnchanged) {
  // The registration is global, so the "boom" reducer stays registered for the rest of the test
  // process.
  ReducerRegistry::instance().register_reducer("boom", [](const json&, const json&) -> json { throw Boom(7); });
  bodies()["a"] = [](const NodeInput&) { return writes({write("x", 1)}); };
  Harness h(R"({"topology_version": 1, "channels": {"x": {"reducer": "boom"}},
               "nodes": {"a": {"type": "fn"}}, "edges": [{"from": "__start__", "to": "a"}]})");
  try {
    h.run(json::object());
    FAIL();
  } catch (const Boom& boom) {
    // A reducer's exception is not wrapped as a node failure; the same Boom object type reaches
    // the caller.
    EXPECT_EQ(boom.id, 7);
  }
}

TEST(GraphRun, AWriteToAnUndeclaredChannelFailsTheNode) {
  bodies()["a"] = [](const NodeInput&) { return writes({write("nowhere", 1)}); };
  Harness h(R"({"topology_version": 1, "nodes": {"a": {"type": "fn"}}, "edges": [{"from": "__start__", "to": "a"}]})");
  try {
    h.run(json::object());
    FAIL();
  } catch (const NodeExecutionError& e) {
    EXPECT_EQ(e.node_name(), "a");
    // In contrast, a write to an undeclared channel becomes a NodeExecutionError naming the node.
    EXPECT_NE(std::string(e.what()).find("undeclared channel 'nowhere'"), std::string::npos) << e.what();
  }
}

TEST(GraphRun, ReusableNodeCacheReplaysResultsAcrossRuns) {
  std::atomic<int> calls{0};
  bodies()["pure"] = [&](const NodeInput& in) {
    ++calls;
    return writes({write("out", in.state.get("in"))});
  };
  Harness h(R"({"topology_version": 1, "channels": {"in": {}, "out": {}},
               "nodes": {"pure": {"type": "fn"}}, "edges": [{"from": "__start__", "to": "pure"}]})");
  // Reusable entries are shared across threads and keyed on the node's input.
  h.engine->set_node_cache_enabled("pure", true, CacheKeyPolicy{CacheScope::Reusable, {}});
  EXPECT_EQ(value_of(h.run({{"in", 1}}, "t1"), "out"), 1);
  EXPECT_EQ(value_of(h.run({{"in", 1}}, "t2"), "out"), 1);
  EXPECT_EQ(value_of(h.run({{"in", 2}}, "t3"), "out"), 2);
  // t2 has the same input as t1 and is served from the cache. t3's new input runs the node, giving
  // two calls, one hit and two entries.
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(h.engine->node_cache().hit_count(), 1u);
  EXPECT_EQ(h.engine->node_cache().size(), 2u);
  h.engine->set_node_cache_max_entries(1);
  // Lowering the limit to one entry evicts one of the two.
  EXPECT_EQ(h.engine->node_cache().eviction_count(), 1u);
}

// A store that hands back a checkpoint whose owner cannot be read, as a store that does not check
// what it reads might: no continuation of the thread runs, whoever it names.
TEST(GraphRun, AnOwnerThatCannotBeReadRefusesEveryContinuation) {
  // Overrides every load so the stored owner_scope becomes a number instead of text.
  struct UnreadableOwner : InMemoryCheckpointStore {
    std::optional<Checkpoint> load_latest(const std::string& thread_id) override {
      auto found = InMemoryCheckpointStore::load_latest(thread_id);
      if (found) found->metadata["owner_scope"] = 7;
      return found;
    }
  };
  bodies()["ask"] = [](const NodeInput& in) -> NodeResult {
    if (!in.ctx.resume_value) throw NodeInterrupt("q", nullptr);
    return NodeResult{};
  };
  register_fn_type();
  auto engine = GraphEngine::compile(
      json::parse(R"({"topology_version": 1, "nodes": {"ask": {"type": "fn"}}, "edges": [{"from": "__start__", "to": "ask"}]})"),
      {}, std::make_shared<UnreadableOwner>());
  RunConfig config;
  config.thread_id = "t";
  RunMetadata owner;
  owner.owner_scope = "tenant-a";
  // The thread is new, so the load finds nothing to alter and the first run pauses normally.
  ASSERT_TRUE(engine->run(config, owner).interrupted);

  EXPECT_THROW(engine->resume("t", json("yes")), BoundaryError);
  config.resume_if_exists = true;
  // Every continuation is refused, including one with no owner and one with the owner that started
  // the thread.
  for (const char* named : {"", "tenant-a", "tenant-b"}) {
    RunMetadata metadata;
    metadata.owner_scope = named;
    try {
      engine->run(config, metadata);
      ADD_FAILURE() << "continued as '" << named << "'";
    } catch (const BoundaryError& refused) {
      EXPECT_NE(std::string(refused.what()).find("so that it cannot be read"), std::string::npos);
    }
  }
}
