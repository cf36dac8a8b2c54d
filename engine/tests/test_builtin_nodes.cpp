// The built-in node types run directly against a state, a run context and hand-made providers
// and tools; and the offloaded wait that pool-run tools use.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "quillmar_core/contextual_tool.hpp"
#include "quillmar_core/errors.hpp"
#include "quillmar_core/graph/messages.hpp"
#include "quillmar_core/graph/node_interrupt.hpp"
#include "quillmar_core/graph/nodes/builtin_nodes.hpp"
#include "quillmar_core/offload.hpp"

using namespace quillmar;
using namespace quillmar::graph;

namespace {

// Drives one coroutine to completion on a private io_context. future.get() rethrows whatever the
// coroutine threw, which lets EXPECT_THROW observe node exceptions.
template <typename T>
T run_to_end(asio::awaitable<T> awaitable) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(awaitable), asio::use_future);
  io.run();
  return future.get();
}

ChatMessage message(std::string role, std::string content) {
  ChatMessage m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

ChatMessage assistant_calls(std::vector<std::pair<std::string, std::string>> calls) {
  ChatMessage m = message("assistant", "");
  int id = 0;
  // Call ids are numbered c1, c2 and so on in order, which the tool_call_id assertions rely on.
  for (auto& [name, args] : calls) m.tool_calls.push_back(ToolCall{"c" + std::to_string(++id), name, args});
  return m;
}

// A state holding `messages` and an overwrite channel `route`.
GraphState state_with(const std::vector<ChatMessage>& messages) {
  auto table = std::make_shared<ChannelTable>();
  json list = json::array();
  for (const auto& m : messages) list.push_back(message_to_json(m));
  table->names = {"messages", "route"};
  table->slots["messages"] = ChannelSlot{list, 1};
  table->slots["route"] = ChannelSlot{json(), 0};
  return GraphState(table);
}

struct Harness {
  RunContext ctx;
  std::vector<GraphEvent> events;
  // The sink captures this, so a Harness must stay where it was built. Events reach it only when
  // run is called with streaming true.
  EventCallback sink = [this](const GraphEvent& e) { events.push_back(e); };
  Harness() {
    ctx.usage = std::make_shared<UsageAccumulator>();
    ctx.cancel_token = std::make_shared<CancelToken>();
    ctx.node_name = "n";
    ctx.thread_id = "t";
  }
  NodeResult run(GraphNode& node, const GraphState& state, bool streaming = false) {
    // When not streaming, a null callback is passed, so nodes emit nothing and events stays empty.
    return run_to_end(node.run(NodeInput{state, ctx, streaming ? &sink : nullptr}));
  }
};

class ScriptedProvider : public Provider {
 public:
  std::vector<ChatCompletion> replies;
  std::vector<CompletionParams> seen;
  ChatCompletion complete(const CompletionParams& params) override {
    seen.push_back(params);
    // Each call consumes the front reply, and running out throws. A test that calls the provider
    // more often than scripted therefore fails loudly.
    if (replies.empty()) throw std::runtime_error("no scripted reply left");
    ChatCompletion next = replies.front();
    replies.erase(replies.begin());
    return next;
  }
  std::string get_name() override { return "scripted"; }
};

ChatCompletion reply(std::string content, int prompt, int completion) {
  ChatCompletion c;
  c.message = message("assistant", std::move(content));
  // The total is the sum of the two counts, so reply(x, 7, 3) reports 10 total tokens.
  c.usage = {prompt, completion, prompt + completion};
  return c;
}

class NamedTool : public Tool {
 public:
  explicit NamedTool(std::string name) : name_(std::move(name)) {}
  ChatTool get_definition() override { return ChatTool{name_, "the " + name_ + " tool", json{{"type", "object"}}}; }
  std::string execute(const json& args) override {
    // Any argument object with a fail member makes execution throw. Otherwise the result is the
    // name, a colon and the dumped arguments, such as echo:{"a":1}.
    if (args.contains("fail")) throw std::invalid_argument("tool " + name_ + " failed");
    return name_ + ":" + args.dump();
  }
  std::string get_name() override { return name_; }

 private:
  std::string name_;
};

json messages_written(const NodeResult& result) {
  // Expects exactly one write, to messages. at() still throws if there was none, failing the test
  // instead of reading past the end.
  EXPECT_EQ(result.writes.size(), 1u);
  EXPECT_EQ(result.writes.at(0).channel, "messages");
  return result.writes.at(0).value;
}

}  // namespace

TEST(BuiltinNodes, RegisteredWithMetadata) {
  for (const char* type : {"llm_call", "tool_dispatch", "intent_classifier", "subgraph"}) {
    auto info = NodeFactory::instance().type_info(type);
    ASSERT_TRUE(info) << type;
    EXPECT_FALSE(info->effects.empty()) << type;
    EXPECT_EQ(info->config_schema["type"], "object") << type;
  }
  EXPECT_EQ(NodeFactory::instance().type_info("intent_classifier")->config_schema["required"], json::array({"intents"}));
}

TEST(LlmCall, SendsInstructionsHistoryAndToolsAndAppendsTheReply) {
  auto provider = std::make_shared<ScriptedProvider>();
  provider->replies = {reply("hello there", 7, 3)};
  // The third and fourth members become the model name and the system message, as the assertions
  // below show.
  NodeContext ctx{provider, {std::make_shared<NamedTool>("search")}, "m1", "be brief", json()};
  auto node = make_llm_call_node("agent", json{{"temperature", 0.25}}, ctx);

  Harness h;
  h.ctx.stream_mode = StreamMode::ALL;
  // Streaming in ALL mode makes the node emit the reply as one LLM_TOKEN event, which is checked
  // below.
  NodeResult result = h.run(*node, state_with({message("user", "hi")}), true);

  ASSERT_EQ(provider->seen.size(), 1u);
  const CompletionParams& sent = provider->seen[0];
  EXPECT_EQ(sent.model, "m1");
  ASSERT_EQ(sent.messages.size(), 2u);
  EXPECT_EQ(sent.messages[0].role, "system");
  EXPECT_EQ(sent.messages[0].content, "be brief");
  EXPECT_EQ(sent.messages[1].content, "hi");
  ASSERT_EQ(sent.tools.size(), 1u);
  EXPECT_EQ(sent.tools[0].name, "search");
  EXPECT_FLOAT_EQ(sent.temperature, 0.25f);
  EXPECT_EQ(sent.cancel_token, h.ctx.cancel_token);

  json written = messages_written(result);
  EXPECT_EQ(written, json::array({json{{"role", "assistant"}, {"content", "hello there"}}}));
  // The provider's usage, 7 prompt plus 3 completion tokens, lands in the harness's shared
  // accumulator.
  EXPECT_EQ(h.ctx.usage->snapshot().total_tokens, 10);
  ASSERT_EQ(h.events.size(), 1u);
  EXPECT_EQ(h.events[0].type, GraphEvent::Type::LLM_TOKEN);
  EXPECT_EQ(h.events[0].data["token"], "hello there");
}

TEST(LlmCall, ToolsCanBeWithheldOrPickedByName) {
  auto provider = std::make_shared<ScriptedProvider>();
  provider->replies = {reply("a", 1, 1), reply("b", 1, 1)};
  NodeContext ctx{provider, {std::make_shared<NamedTool>("x"), std::make_shared<NamedTool>("y")}, "", "", json()};
  Harness h;
  // tools false withholds every tool, and an array picks tools by name. A bare string for tools or
  // a non-string model is rejected when the node is made, not when it runs.
  h.run(*make_llm_call_node("a", json{{"tools", false}}, ctx), state_with({}));
  h.run(*make_llm_call_node("b", json{{"tools", json::array({"y"})}}, ctx), state_with({}));
  EXPECT_TRUE(provider->seen[0].tools.empty());
  ASSERT_EQ(provider->seen[1].tools.size(), 1u);
  EXPECT_EQ(provider->seen[1].tools[0].name, "y");
  EXPECT_THROW(make_llm_call_node("c", json{{"tools", "y"}}, ctx), std::runtime_error);
  EXPECT_THROW(make_llm_call_node("c", json{{"model", 3}}, ctx), std::runtime_error);
}

TEST(LlmCall, StopsBeforeTheProviderCall) {
  auto provider = std::make_shared<ScriptedProvider>();
  provider->replies = {reply("x", 5, 5)};
  NodeContext ctx{provider, {}, "", "", json()};
  auto node = make_llm_call_node("agent", json(), ctx);

  // Three harnesses each trip one stop condition: a cancelled token, a budget of 10 already used
  // by 6 plus 4 tokens, and a deadline in the past. Each throws CancelledError before the provider
  // is asked, so seen stays empty.
  Harness cancelled;
  cancelled.ctx.cancel_token->cancel();
  EXPECT_THROW(cancelled.run(*node, state_with({})), CancelledError);

  Harness spent;
  spent.ctx.model_token_budget = 10;
  spent.ctx.usage->add({6, 4, 10});
  EXPECT_THROW(spent.run(*node, state_with({})), CancelledError);

  Harness late;
  late.ctx.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  EXPECT_THROW(late.run(*node, state_with({})), CancelledError);
  EXPECT_TRUE(provider->seen.empty());

  Harness none;
  // A default NodeContext has no provider, which fails with runtime_error when the node runs
  // rather than when it is made.
  EXPECT_THROW(none.run(*make_llm_call_node("bare", json(), NodeContext{}), state_with({})), std::runtime_error);
}

TEST(ToolDispatch, AnswersEveryCallInOrderAndNamesUnknownTools) {
  NodeContext ctx{nullptr, {std::make_shared<NamedTool>("add"), std::make_shared<NamedTool>("echo")}, "", "", json()};
  auto node = make_tool_dispatch_node("tools", json(), ctx);
  Harness h;
  // The four calls cover valid arguments, an unknown tool name, empty arguments and unparsable
  // arguments. Each call gets a tool message carrying its call id, in the same order as the calls.
  NodeResult result = h.run(*node, state_with({message("user", "go"),
                                               assistant_calls({{"echo", R"({"a":1})"},
                                                                {"nope", "{}"},
                                                                {"add", ""},
                                                                {"echo", "{not json"}})}));
  json written = messages_written(result);
  ASSERT_EQ(written.size(), 4u);
  EXPECT_EQ(written[0], (json{{"role", "tool"}, {"content", R"(echo:{"a":1})"}, {"tool_call_id", "c1"}, {"tool_name", "echo"}}));
  EXPECT_EQ(written[1]["content"], "Error: unknown tool 'nope'");
  // Empty arguments reach the tool as an empty object.
  EXPECT_EQ(written[2]["content"], "add:{}");
  EXPECT_EQ(written[3]["tool_call_id"], "c4");
  EXPECT_NE(written[3]["content"].get<std::string>().find("not valid JSON"), std::string::npos);

  // Nothing to do when the last assistant message has no open calls.
  EXPECT_TRUE(h.run(*node, state_with({message("assistant", "done")})).writes.empty());
}

TEST(ToolDispatch, AFailingToolFailsTheNodeWithItsOwnException) {
  NodeContext ctx{nullptr, {std::make_shared<NamedTool>("ok"), std::make_shared<NamedTool>("bad")}, "", "", json()};
  auto node = make_tool_dispatch_node("tools", json(), ctx);
  Harness h;
  // Unlike unknown tools or bad JSON, an exception from the tool itself propagates and keeps its
  // own type.
  EXPECT_THROW(h.run(*node, state_with({assistant_calls({{"ok", "{}"}, {"bad", R"({"fail":1})"}})})),
               std::invalid_argument);
}

namespace {

// Runs on a pool through the offloaded wait; meets its partner there when both must overlap.
class PoolTool : public Tool {
 public:
  PoolTool(std::string name, asio::thread_pool& pool) : name_(std::move(name)), pool_(pool) {}
  ChatTool get_definition() override { return ChatTool{name_, "", json::object()}; }
  std::string execute(const json&) override {
    // Counts concurrent executions and records the highest count. compare_exchange_weak reloads
    // seen on failure, so the loop ends once peak is at least now.
    int now = ++active;
    int seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    // The sleep keeps each call running long enough that any overlapping call would raise peak
    // above 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --active;
    return name_;
  }
  std::string get_name() override { return name_; }
  asio::awaitable<std::string> execute_async(const json& args) override {
    std::function<std::string()> job = [this, args] { return execute(args); };
    ToolExecutionContext context;
    std::string what = "tool " + name_;
    co_return co_await await_offloaded(pool_.get_executor(), std::move(job), std::move(context), std::move(what));
  }
  // The counters are static and shared by every PoolTool, so a test resets peak before using them.
  static inline std::atomic<int> active{0};
  static inline std::atomic<int> peak{0};

 private:
  std::string name_;
  asio::thread_pool& pool_;
};

}  // namespace

TEST(ToolDispatch, CallsOfOneToolRunOneAtATime) {
  asio::thread_pool pool(4);
  PoolTool::peak = 0;
  NodeContext ctx{nullptr, {std::make_shared<PoolTool>("slow", pool)}, "", "", json()};
  auto node = make_tool_dispatch_node("tools", json(), ctx);
  Harness h;
  NodeResult result = h.run(*node, state_with({assistant_calls({{"slow", "{}"}, {"slow", "{}"}, {"slow", "{}"}})}));
  EXPECT_EQ(messages_written(result).size(), 3u);
  // Three calls of one tool on a four-thread pool still peak at 1, showing that calls of the same
  // tool run one after another.
  EXPECT_EQ(PoolTool::peak.load(), 1);
}

namespace {

// Two tools whose jobs each wait for the other to have started: they finish only when they overlap.
struct Rendezvous {
  std::mutex mutex;
  std::condition_variable cv;
  int arrived = 0;
  bool meet(std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    ++arrived;
    cv.notify_all();
    // Each arrival wakes the waiters. The wait returns true once two have arrived, or false after
    // limit, so a tool running alone answers "alone" after 20 seconds instead of hanging.
    return cv.wait_for(lock, limit, [this] { return arrived >= 2; });
  }
};

class MeetingTool : public Tool {
 public:
  MeetingTool(std::string name, asio::thread_pool& pool, Rendezvous& r) : name_(std::move(name)), pool_(pool), r_(r) {}
  ChatTool get_definition() override { return ChatTool{name_, "", json::object()}; }
  std::string execute(const json&) override { return r_.meet(std::chrono::seconds(20)) ? "met" : "alone"; }
  std::string get_name() override { return name_; }
  asio::awaitable<std::string> execute_async(const json& args) override {
    std::function<std::string()> job = [this, args] { return execute(args); };
    ToolExecutionContext context;
    std::string what = "tool " + name_;
    co_return co_await await_offloaded(pool_.get_executor(), std::move(job), std::move(context), std::move(what));
  }

 private:
  std::string name_;
  asio::thread_pool& pool_;
  Rendezvous& r_;
};

}  // namespace

TEST(ToolDispatch, CallsOfDifferentToolsOverlap) {
  asio::thread_pool pool(2);
  Rendezvous r;
  NodeContext ctx{nullptr,
                  {std::make_shared<MeetingTool>("left", pool, r), std::make_shared<MeetingTool>("right", pool, r)},
                  "", "", json()};
  Harness h;
  json written = messages_written(
      h.run(*make_tool_dispatch_node("tools", json(), ctx), state_with({assistant_calls({{"left", "{}"}, {"right", "{}"}})})));
  // Both report met only if the two jobs ran at the same time on the two-thread pool.
  EXPECT_EQ(written[0]["content"], "met");
  EXPECT_EQ(written[1]["content"], "met");
}

TEST(ToolDispatch, GateDecisionsRewriteDenyOrInterrupt) {
  NodeContext ctx{nullptr, {std::make_shared<NamedTool>("echo")}, "", "", json()};
  auto node = make_tool_dispatch_node("tools", json(), ctx);
  auto services = std::make_shared<RunServices>();
  std::vector<std::string> asked;
  // The gate allows c1 with rewritten arguments and denies c2. It interrupts on c3 unless a resume
  // value is present.
  services->tool_gate = [&asked](ToolCall call, ToolGateContext gctx) -> asio::awaitable<ToolDecision> {
    asked.push_back(call.id);
    if (call.id == "c1") co_return ToolDecision::allow(json{{"rewritten", true}});
    if (call.id == "c2") co_return ToolDecision::deny("not today");
    if (gctx.resume_value) co_return ToolDecision::allow();
    co_return ToolDecision::interrupt("approve?", json{{"call", call.id}});
  };
  Harness h;
  h.ctx.services = services;
  GraphState state = state_with({assistant_calls({{"echo", "{}"}, {"echo", "{}"}, {"echo", R"({"x":1})"}})});
  json detail;
  try {
    h.run(*node, state);
    FAIL() << "expected an interrupt";
  } catch (const NodeInterrupt& interrupt) {
    EXPECT_EQ(interrupt.reason(), "approve?");
    EXPECT_EQ(interrupt.value(), (json{{"call", "c3"}}));
    EXPECT_EQ(interrupt.source(), NodeInterrupt::Source::ToolGate);
    detail = interrupt.detail();
  }
  // An answer that does not come with the interrupt's detail answers no call.
  h.ctx.resume_value = json("yes");
  // A resume value without the interrupt's detail is matched to no call, so c3 interrupts again.
  EXPECT_THROW(h.run(*node, state), NodeInterrupt);
  h.ctx.interrupt_detail = detail;
  json written = messages_written(h.run(*node, state));
  EXPECT_EQ(written[0]["content"], R"(echo:{"rewritten":true})");
  EXPECT_EQ(written[1]["content"], "not today");
  EXPECT_EQ(written[2]["content"], R"(echo:{"x":1})");
  // Nine questions, three calls asked in each of the three runs: the gate is consulted afresh on
  // every run.
  EXPECT_EQ(asked.size(), 9u);
}

TEST(IntentClassifier, WritesTheChosenIntentOrTheDefault) {
  auto provider = std::make_shared<ScriptedProvider>();
  // The replies check the matching rules. Surrounding spaces, letter case and a trailing period
  // are tolerated, and an intent named inside a sentence is found. An answer naming no intent
  // falls back to default_intent.
  provider->replies = {reply(" Billing.\n", 4, 1), reply("I think it is about refunds", 4, 5), reply("weather", 4, 1)};
  NodeContext ctx{provider, {}, "m", "", json()};
  auto node = make_intent_classifier_node(
      "classify", json{{"intents", {"billing", "refunds", "other"}}, {"default_intent", "other"}}, ctx);
  Harness h;
  GraphState state = state_with({message("user", "first"), message("assistant", "?"), message("user", "my card")});
  std::vector<json> chosen;
  for (int i = 0; i < 3; ++i) {
    NodeResult result = h.run(*node, state);
    ASSERT_EQ(result.writes.size(), 1u);
    EXPECT_EQ(result.writes[0].channel, "route");
    chosen.push_back(result.writes[0].value);
  }
  EXPECT_EQ(chosen, (std::vector<json>{"billing", "refunds", "other"}));
  // The latest user message is sent last, and the first message lists the intents joined by a
  // comma and a space.
  EXPECT_EQ(provider->seen[0].messages.back().content, "my card");
  EXPECT_NE(provider->seen[0].messages.front().content.find("billing, refunds, other"), std::string::npos);
  // Usage sums 5, 9 and 5 tokens over the three replies.
  EXPECT_EQ(h.ctx.usage->snapshot().total_tokens, 19);

  // An empty intent list is rejected when the node is made.
  EXPECT_THROW(make_intent_classifier_node("c", json{{"intents", json::array()}}, ctx), std::runtime_error);
  auto custom = make_intent_classifier_node("c", json{{"intents", {"a"}}, {"channel", "lane"}}, ctx);
  // The provider has no replies left, yet this run succeeds: the node writes "a" to the configured
  // lane channel without consulting it.
  NodeResult no_user = h.run(*custom, state_with({}));
  EXPECT_EQ(no_user.writes[0].channel, "lane");
  EXPECT_EQ(no_user.writes[0].value, "a");
}

TEST(Offload, CancellationEndsTheWaitWhileTheJobRunsOn) {
  asio::thread_pool pool(1);
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> job_finished{false};
  ToolExecutionContext context;
  context.cancel_token = std::make_shared<CancelToken>();

  std::thread canceller([&] {
    // The canceller waits until the job has started, so the cancellation lands while the job is
    // blocked on the pool thread.
    started.get_future().wait();
    context.cancel_token->cancel();
  });
  auto job = [&]() -> std::string {
    started.set_value();
    released.wait();
    job_finished = true;
    return "late";
  };
  // Cancellation ends the awaiting coroutine with CancelledError while the job is still blocked,
  // so job_finished is still false.
  EXPECT_THROW(run_to_end(await_offloaded(pool.get_executor(), job, context, "tool")), CancelledError);
  EXPECT_FALSE(job_finished.load());
  canceller.join();

  // The pool thread is free again once the job returns.
  release.set_value();
  ToolExecutionContext plain;
  // With one pool thread, this second job runs only after the first one returns, which is why
  // job_finished is true afterwards.
  EXPECT_EQ(run_to_end(await_offloaded(pool.get_executor(), [] { return std::string("next"); }, plain, "tool")), "next");
  EXPECT_TRUE(job_finished.load());
}

TEST(Offload, DeadlineAndErrors) {
  asio::thread_pool pool(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ToolExecutionContext context;
  // A 50 ms deadline expires while the job waits for release, and the error message names the
  // deadline.
  context.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  try {
    run_to_end(await_offloaded(pool.get_executor(), [&] { released.wait(); return std::string(); }, context, "tool"));
    FAIL();
  } catch (const CancelledError& e) {
    EXPECT_NE(std::string(e.what()).find("deadline exceeded"), std::string::npos);
  }
  release.set_value();
  ToolExecutionContext plain;
  // An exception thrown by the job reaches the awaiter with its own type.
  EXPECT_THROW(run_to_end(await_offloaded(
                   pool.get_executor(), []() -> std::string { throw std::out_of_range("x"); }, plain, "tool")),
               std::out_of_range);
}
