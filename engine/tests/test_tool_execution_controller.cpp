// Tool execution policies: validation, resource keys, and the controller's admission of calls.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quillmar_core/cancel_token.hpp"
#include "quillmar_core/errors.hpp"
#include "quillmar_core/tool_execution_policy.hpp"

using namespace quillmar;

namespace {

// Sets only the three fields given; the rest keep the defaults that ValidateRefusesWhatCannotWork
// shows pass validation.
ToolExecutionPolicy policy_of(ToolConcurrency concurrency, std::uint32_t capacity = 1, std::uint32_t max_pending = 128) {
  ToolExecutionPolicy policy;
  policy.concurrency = concurrency;
  policy.capacity = capacity;
  policy.max_pending = max_pending;
  return policy;
}

// Each call makes a fresh registry, so controllers from separate calls share no limits, as
// OneRegistrySharesLimitsAcrossControllers relies on.
std::shared_ptr<ToolExecutionController> controller_with(const std::string& tool, ToolExecutionPolicy policy) {
  auto registry = std::make_shared<ToolExecutionPolicyRegistry>();
  registry->upsert(tool, std::move(policy));
  return std::make_shared<ToolExecutionController>(ToolExecutionControllerConfig{registry, nullptr, nullptr});
}

// thread_id is fixed at "t"; owner_scope, tool_identity and cancel_token keep their defaults, so
// calls with equal tool and args look identical to the controller.
ToolInvocation invocation(std::string tool, json args = json::object()) {
  ToolInvocation call;
  call.tool = std::move(tool);
  call.args = std::move(args);
  call.thread_id = "t";
  return call;
}

// Calls that hold their slot for a few milliseconds on one io_context, recording what overlapped.
struct Recorder {
  asio::io_context io;
  // Works now in progress; work raises it and lowers it once its timer ends.
  int active = 0;
  // Highest number of works that overlapped, the figure most tests check.
  int peak = 0;
  // Counts work bodies that really ran; calls sharing one single-flight execution add only one.
  int executions = 0;
  // Labels in the order their work started, which shows the order of admission.
  std::vector<std::string> started;
  // One entry per finished call: "ran <label>", "nothing" for an empty result, "refused" or
  // "cancelled".
  std::vector<std::string> outcomes;

  void run(std::shared_ptr<ToolTicket> ticket, std::string label) {
    // Detached, so nothing runs until io.run() is called, and by then every call has already
    // entered the controller.
    asio::co_spawn(io, call(std::move(ticket), std::move(label)), asio::detached);
  }

  asio::awaitable<std::optional<std::string>> work(std::string label) {
    ++executions;
    started.push_back(label);
    peak = std::max(peak, ++active);
    // Holding the slot for 5 ms makes calls that may overlap actually overlap, so peak reflects
    // the policy.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::use_awaitable);
    --active;
    co_return "ran " + label;
  }

  asio::awaitable<void> call(std::shared_ptr<ToolTicket> ticket, std::string label) {
    ToolExecutionController::Execution execution = [this, label]() { return work(label); };
    try {
      // execute waits until the ticket's policy admits the call, then runs execution; a refusal or
      // a cancellation arrives as the exception caught below.
      asio::awaitable<std::optional<std::string>> running = ToolExecutionController::execute(ticket, execution);
      std::optional<std::string> result = co_await std::move(running);
      outcomes.push_back(result ? *result : "nothing");
    } catch (const ToolRefused&) {
      outcomes.push_back("refused");
    } catch (const graph::CancelledError&) {
      outcomes.push_back("cancelled");
    }
  }
};

}  // namespace

TEST(ToolExecutionPolicy, ValidateRefusesWhatCannotWork) {
  EXPECT_NO_THROW(ToolExecutionPolicy{}.validate());
  auto with = [](auto change) {
    ToolExecutionPolicy policy;
    change(policy);
    return policy;
  };
  const std::vector<ToolExecutionPolicy> bad = {
      with([](auto& p) { p.capacity = 0; }),
      with([](auto& p) { p.max_pending = 0; }),
      with([](auto& p) { p.resource_key_template = ""; }),
      with([](auto& p) { p.resource_key_template = "tool:{tool"; }),
      with([](auto& p) { p.resource_key_template = "tool}"; }),
      with([](auto& p) { p.resource_key_template = "{tool:{tool}}"; }),
      with([](auto& p) { p.resource_key_template = "{user}"; }),
      with([](auto& p) { p.resource_key_template = "{args.}"; }),
      with([](auto& p) { p.concurrency = static_cast<ToolConcurrency>(9); }),
  };
  for (const auto& policy : bad) EXPECT_THROW(policy.validate(), std::invalid_argument) << policy.resource_key_template;
  ToolExecutionPolicyRegistry registry;
  // Refused policies are not stored: "t" still resolves to the default, whose capacity is 1.
  EXPECT_THROW(registry.upsert("t", bad.front()), std::invalid_argument);
  EXPECT_THROW(registry.set_default(bad.back()), std::invalid_argument);
  EXPECT_EQ(registry.resolve("t").capacity, 1u);
}

TEST(ToolExecutionPolicy, ResourceKeysExpandTheirPlaceholders) {
  ToolExecutionPolicy policy;
  // The default template is "tool:{tool}".
  EXPECT_EQ(policy.resource_key("search", "th", json::object()), "tool:search");
  policy.resource_key_template = "{tool}/{thread_id}/{args.path}/{args.n}/{args.missing}";
  // Tracing the template: {args.path} inserts the string without quotes, so "th" and "/a" give
  // "th//a"; {args.n} inserts the array as JSON, "[1,2]"; and a missing key gives "null".
  EXPECT_EQ(policy.resource_key("fs", "th", json{{"path", "/a"}, {"n", {1, 2}}}), "fs/th//a/[1,2]/null");
}

TEST(ToolExecutionController, KeyedCallsRunOneAtATimeInEntryOrder) {
  // With the default template every "slow" call has the key "tool:slow", so all four contend for
  // one key.
  auto controller = controller_with("slow", policy_of(ToolConcurrency::KeyedExclusive));
  Recorder r;
  std::vector<std::shared_ptr<ToolTicket>> tickets;
  for (int i = 0; i < 4; ++i) tickets.push_back(controller->enter(invocation("slow")));
  // Spawned in reverse: the order of entry decides, not the order of the first wait.
  for (int i = 3; i >= 0; --i) r.run(tickets[i], std::to_string(i));
  // The spawned coroutines now hold the only references to the tickets.
  tickets.clear();
  r.io.run();
  EXPECT_EQ(r.peak, 1);
  EXPECT_EQ(r.started, (std::vector<std::string>{"0", "1", "2", "3"}));
}

TEST(ToolExecutionController, CapacityAndMaxPending) {
  // Capacity 2 with max_pending 1: two calls run, a third waits, and the last two are refused,
  // giving 3 executions and 2 refusals.
  auto controller = controller_with("slow", policy_of(ToolConcurrency::Capacity, 2, 1));
  Recorder r;
  for (int i = 0; i < 5; ++i) r.run(controller->enter(invocation("slow")), std::to_string(i));
  r.io.run();
  EXPECT_EQ(r.peak, 2);
  EXPECT_EQ(r.executions, 3);
  EXPECT_EQ(std::count(r.outcomes.begin(), r.outcomes.end(), "refused"), 2);
}

TEST(ToolExecutionController, SingleFlightSharesIdenticalCalls) {
  auto controller = controller_with("fetch", policy_of(ToolConcurrency::SingleFlight));
  Recorder r;
  // Three calls with equal tool, args and owner share the first one's execution, so all three get
  // "ran a0"; b's args differ, so it runs on its own.
  for (int i = 0; i < 3; ++i) r.run(controller->enter(invocation("fetch", json{{"url", "a"}})), "a" + std::to_string(i));
  r.run(controller->enter(invocation("fetch", json{{"url", "b"}})), "b");
  r.io.run();
  EXPECT_EQ(r.executions, 2);
  EXPECT_EQ(std::count(r.outcomes.begin(), r.outcomes.end(), "ran a0"), 3);
  EXPECT_EQ(std::count(r.outcomes.begin(), r.outcomes.end(), "ran b"), 1);
}

TEST(ToolExecutionController, SingleFlightSharesOnlyWithinOneOwnerAndOneTool) {
  auto controller = controller_with("fetch", policy_of(ToolConcurrency::SingleFlight));
  int tool_a = 0;
  int tool_b = 0;
  Recorder r;
  // Pairs of owner scope and tool identity: only the first two are equal, so four executions run,
  // and calls 0 and 1 both get "ran 0".
  const std::pair<std::string, const void*> callers[] = {
      {"A", &tool_a}, {"A", &tool_a}, {"B", &tool_a}, {"A", &tool_b}, {"B", &tool_b}};
  int i = 0;
  for (const auto& [owner, tool] : callers) {
    ToolInvocation call = invocation("fetch", json{{"url", "a"}});
    call.owner_scope = owner;
    call.tool_identity = tool;
    r.run(controller->enter(call), std::to_string(i++));
  }
  r.io.run();
  EXPECT_EQ(r.executions, 4);  // only the two calls of owner A to one tool share
  EXPECT_EQ(std::count(r.outcomes.begin(), r.outcomes.end(), "ran 0"), 2);
}

TEST(ToolExecutionController, DroppedOrCancelledCallsHoldNothingUp) {
  // Exclusive: one call at a time, admitted in entry order: first, dropped, cancelled, last.
  auto controller = controller_with("slow", policy_of(ToolConcurrency::Exclusive));
  Recorder r;
  auto first = controller->enter(invocation("slow"));
  auto dropped = controller->enter(invocation("slow"));  // queued, then never run
  auto stop = std::make_shared<graph::CancelToken>();
  ToolInvocation cancelled_call = invocation("slow");
  cancelled_call.cancel_token = stop;
  auto cancelled = controller->enter(cancelled_call);
  auto last = controller->enter(invocation("slow"));
  // Releasing a ticket that never ran must give up its place in the queue.
  dropped.reset();
  r.run(first, "first");
  r.run(cancelled, "cancelled");
  r.run(last, "last");
  // The token fires before io runs, so the cancelled call reports "cancelled" without starting its
  // work, and last follows first.
  stop->cancel();
  // Only the coroutines now own the tickets, so each ticket ends with its coroutine.
  first.reset();
  cancelled.reset();
  last.reset();
  r.io.run();
  EXPECT_EQ(r.started, (std::vector<std::string>{"first", "last"}));
  EXPECT_EQ(std::count(r.outcomes.begin(), r.outcomes.end(), "cancelled"), 1);
  // Everything was given back: a new call gets in at once.
  Recorder again;
  again.run(controller->enter(invocation("slow")), "again");
  again.io.run();
  EXPECT_EQ(again.outcomes, (std::vector<std::string>{"ran again"}));
}

TEST(ToolExecutionController, OneRegistrySharesLimitsAcrossControllers) {
  auto registry = std::make_shared<ToolExecutionPolicyRegistry>();
  // a and b share one registry with no policy for "slow", so both use its default, which keeps
  // them to one at a time (peak 1).
  auto a = std::make_shared<ToolExecutionController>(ToolExecutionControllerConfig{registry, nullptr, nullptr});
  auto b = std::make_shared<ToolExecutionController>(ToolExecutionControllerConfig{registry, nullptr, nullptr});
  // other has a registry of its own, so its call does not wait on a's and the two overlap (peak
  // 2).
  auto other = controller_with("slow", ToolExecutionPolicy{});
  Recorder shared;
  shared.run(a->enter(invocation("slow")), "a");
  shared.run(b->enter(invocation("slow")), "b");
  shared.io.run();
  EXPECT_EQ(shared.peak, 1);
  Recorder separate;
  separate.run(a->enter(invocation("slow")), "a");
  separate.run(other->enter(invocation("slow")), "other");
  separate.io.run();
  EXPECT_EQ(separate.peak, 2);
}

// An execution whose work outlives its wait (its run stopped) keeps the slot until that work lets go
// of the occupancy: the next call of an exclusive tool starts only then.
TEST(ToolExecutionController, AnAbandonedCallKeepsItsSlotUntilItsWorkEnds) {
  auto controller = controller_with("t", policy_of(ToolConcurrency::Exclusive));
  asio::io_context io;
  // As long as any copy of this handle lives, first's slot stays taken, even after its execute has
  // thrown.
  std::shared_ptr<const void> left_running;  // what the abandoned work keeps
  std::vector<std::string> order;
  auto first = controller->enter(invocation("t"));
  auto second = controller->enter(invocation("t"));
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    ToolExecutionController::Execution execution = [&]() -> asio::awaitable<std::optional<std::string>> {
      left_running = ToolExecutionController::occupancy(first);
      order.push_back("first stopped waiting");
      // The throw ends first's execute while left_running still holds the occupancy.
      throw graph::CancelledError("deadline exceeded (while an AsyncTool ran)");
      co_return std::nullopt;
    };
    try {
      co_await ToolExecutionController::execute(first, execution);
    } catch (const graph::CancelledError&) {
    }
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    ToolExecutionController::Execution execution = [&]() -> asio::awaitable<std::optional<std::string>> {
      order.push_back("second started");
      co_return "ran";
    };
    co_await ToolExecutionController::execute(second, execution);
  }, asio::detached);
  // Runs for a bounded time, because second must stay blocked for as long as the occupancy lives.
  io.run_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(left_running);
  EXPECT_EQ(order, (std::vector<std::string>{"first stopped waiting"}));
  left_running.reset();  // the abandoned work ends
  // The io_context stopped at the end of run_for and must be restarted before it runs again.
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(order, (std::vector<std::string>{"first stopped waiting", "second started"}));
}
