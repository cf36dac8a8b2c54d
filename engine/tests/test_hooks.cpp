// Lifecycle hooks: canonical definitions, predicates and mappers, admission, the runner's delivery,
// failure modes, retries and timeouts, and hooks fired by a real run.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "graph_test_support.hpp"
#include "hooks/event_reading.hpp"
#include "quillmar_core/dispatch_lineage.hpp"
#include "quillmar_core/errors.hpp"
#include "quillmar_core/graph/node_execution_error.hpp"
#include "quillmar_core/hooks/hook_executor.hpp"
#include "quillmar_core/hooks/hook_runtime.hpp"
#include "quillmar_core/pool_owner.hpp"
#include "quillmar_core/utf8.hpp"

using namespace quillmar;
using namespace quillmar::graph;
using namespace quillmar::graph::testing;
using namespace std::chrono_literals;

namespace {

// Leases are dropped once their attempts have ended, a moment after their callbacks return.
void wait_until_no_hook_thread_is_taken() {
  // Polls for up to about ten seconds, one millisecond at a time, so a slow machine still gets to
  // drop its leases before the assertion.
  for (int i = 0; i < 10000 && hook_threads_taken() > 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(hook_threads_taken(), 0u);
}

// Every definition targets "audit", the one id the test registries resolve; the other fields keep
// their defaults.
HookDefinitionData hook_data(std::string id, HookPhase phase = HookPhase::BeforeToolExecution) {
  HookDefinitionData data;
  data.definition_id = std::move(id);
  data.target_id = "audit";
  data.phase = phase;
  return data;
}

// Builds an Equals predicate that reads the event's data through a JSON pointer.
HookPredicate equals(std::string pointer, json value) {
  HookPredicate predicate;
  predicate.kind = HookPredicateKind::Equals;
  predicate.field = RuntimeEventField::DataPointer;
  predicate.pointer = std::move(pointer);
  predicate.value = std::move(value);
  return predicate;
}

RuntimeEvent event_with(json data, HookPhase phase = HookPhase::BeforeToolExecution) {
  RuntimeEvent event;
  event.phase = phase;
  // The type is the phase's lifecycle name, such as "before_tool_execution", which a predicate
  // with the default field compares against in the event reading test.
  event.type = lifecycle_phase_name(phase);
  event.run_id = "run-1";
  event.data = std::move(data);
  return event;
}

// A tool named "audit" that does nothing; it serves only as the contract's target.
struct DummyTool : Tool {
  ChatTool get_definition() override { return {"audit", "", json::object()}; }
  std::string execute(const json&) override { return ""; }
  std::string get_name() override { return "audit"; }
};

// What the test's hook target does with each attempt.
using HookBody = std::function<bool(const HookInvocation&, const RuntimeEvent&, std::uint32_t attempt)>;

// Hook callbacks that hold their threads until released, counting those that began and ended.
struct HeldCallbacks {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  std::atomic<int> holding{0}, ended{0};

  // holding rises before the wait, so a test can count callbacks that have been entered while they
  // are still blocked; ended rises only after release.
  HookBody body() {
    return [this](const HookInvocation&, const RuntimeEvent&, std::uint32_t) {
      ++holding;
      std::unique_lock lock(mutex);
      opened.wait(lock, [&] { return open; });
      ++ended;
      return true;
    };
  }

  void release() {
    {
      std::lock_guard lock(mutex);
      // open is set under the mutex before notifying, so a callback that checks the flag just
      // before it waits cannot miss the wake-up.
      open = true;
    }
    opened.notify_all();
  }
};

// Wires one registry, journal, runner and runtime together. The registry resolves only "audit",
// offering the "read" and "write" capabilities with an ExternalWrite effect and barring none. All
// given definitions are admitted at construction, so a definition the registry refuses throws
// here. timeout bounds each hook attempt in the runtime.
struct Hooks {
  DummyTool tool;
  std::shared_ptr<InMemoryHookJournal> journal = std::make_shared<InMemoryHookJournal>();
  std::shared_ptr<HookRuntime> runtime;
  std::atomic<int> calls{0};

  Hooks(std::vector<HookDefinitionData> definitions, HookBody body, std::chrono::milliseconds timeout = 2s) {
    auto registry = std::make_shared<HookRegistry>(
        [this](std::string_view id) -> std::optional<HookTargetContract> {
          if (id != "audit") return std::nullopt;
          return HookTargetContract{&tool, {"read", "write"}, ToolEffectClass::ExternalWrite};
        },
        std::set<std::string>{});
    for (auto& data : definitions) registry->admit(HookDefinition::create(std::move(data)));
    HookExecutionFunction execute = [this, body](const HookInvocation& invocation, const RuntimeEvent& event,
                                                 std::uint32_t attempt, ToolExecutionContext) {
      // Each attempt goes through run, so calls counts every attempt, retries included.
      return run(body, invocation, event, attempt);
    };
    auto runner = std::make_shared<MandatoryHookRunner>(journal, registry, std::move(execute), nullptr, "test-runner");
    runtime = std::make_shared<HookRuntime>(runner, timeout);
  }

  asio::awaitable<HookExecutionAttempt> run(HookBody body, const HookInvocation& invocation, const RuntimeEvent& event,
                                            std::uint32_t attempt) {
    ++calls;
    const bool ok = body(invocation, event, attempt);
    HookExecutionReceiptData data;
    data.invocation_id = invocation.invocation_id;
    data.attempt = attempt;
    data.state = ok ? HookExecutionState::Succeeded : HookExecutionState::Failed;
    data.target_reached = true;
    data.succeeded = ok;
    // A failed attempt's detail has a trace after its first line; the blocked message checked in
    // the runner tests carries only "ValueError: refused".
    data.detail = ok ? "done" : "ValueError: refused\n\nAt:\n  hook.py(3): cb";
    data.error = ok ? "" : data.detail;
    co_return HookExecutionAttempt{HookExecutionReceipt::create(std::move(data)), {}};
  }

  // Fires one phase to its end on a private loop; rethrows what the phase threw.
  void fire(RuntimeEvent event, HookPhaseContext context = {}) {
    // A fresh io_context per call lets several threads fire phases at once on the same runtime, as
    // the thread-share tests do.
    asio::io_context io;
    std::exception_ptr failure;
    asio::co_spawn(io, runtime->run_phase(std::move(event), std::move(context)),
                   [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
  }

  std::vector<HookExecutionState> states() const {
    std::vector<HookExecutionState> out;
    // States come out in journal order, one per invocation.
    for (const auto& entry : journal->entries()) out.push_back(entry.state);
    return out;
  }
};

}  // namespace

TEST(HookDefinitions, CanonicalTextRoundTripsAndOnlyExactBytesParse) {
  HookDefinitionData data = hook_data("d1");
  // The capabilities are given unsorted; the canonical text lists them sorted.
  data.required_capabilities = {"write", "read"};
  data.predicate = equals("/tool", "search");
  const HookDefinition definition = HookDefinition::create(data);
  const std::string text = definition.serialize_canonical();
  // The id is derived from the content and carries a "sha256:" prefix.
  EXPECT_EQ(definition.id().rfind("sha256:", 0), 0u);
  EXPECT_NE(text.find(R"("phase":"BeforeToolExecution")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("required_capabilities":["read","write"])"), std::string::npos) << text;

  const HookDefinition parsed = HookDefinition::parse(text);
  EXPECT_EQ(parsed.id(), definition.id());
  EXPECT_EQ(parsed.data().predicate.value, "search");

  // The same JSON re-indented is not the canonical bytes, so parse refuses it.
  EXPECT_THROW(HookDefinition::parse(json::parse(text).dump(2)), std::invalid_argument);  // not canonical
  std::string tampered = text;
  // Changing "search" to "delete" keeps the text well formed but no longer matches the embedded
  // id.
  tampered.replace(tampered.find("search"), 6, "delete");
  EXPECT_THROW(HookDefinition::parse(tampered), std::invalid_argument);  // id no longer matches
  // Four hundred levels of bracket nesting are refused with invalid_argument as well.
  EXPECT_THROW(HookDefinition::parse(std::string(200, '[') + std::string(200, ']')), std::invalid_argument);
}

TEST(HookDefinitions, CreateRefusesMalformedDefinitions) {
  // Each case starts from a valid definition, changes one thing, and expects create to throw.
  auto refused = [](auto change) {
    HookDefinitionData data = hook_data("d1");
    change(data);
    EXPECT_THROW(HookDefinition::create(data), std::invalid_argument);
  };
  refused([](HookDefinitionData& d) { d.definition_id.clear(); });
  refused([](HookDefinitionData& d) { d.target_id.clear(); });
  refused([](HookDefinitionData& d) { d.required_capabilities = {""}; });
  // 9 is cast into the enum outside its named values.
  refused([](HookDefinitionData& d) { d.effect = static_cast<ToolEffectClass>(9); });
  refused([](HookDefinitionData& d) { d.predicate.kind = HookPredicateKind::All; });  // no children
  refused([](HookDefinitionData& d) { d.predicate = equals("tool", 1); });            // not a pointer
  refused([](HookDefinitionData& d) {
    d.predicate = equals("/a", 1);
    d.predicate.field = RuntimeEventField::RunId;  // a pointer only goes with DataPointer
  });
  refused([](HookDefinitionData& d) { d.input_mapper.kind = HookInputMapperKind::Template; });  // no template
  // A lone 0xff byte is not valid UTF-8.
  refused([](HookDefinitionData& d) { d.target_id = "\xff"; });
  // A chain of 40 nested Not predicates is refused for its depth.
  refused([](HookDefinitionData& d) {
    HookPredicate* node = &d.predicate;
    for (int i = 0; i < 40; ++i) {
      node->kind = HookPredicateKind::Not;
      node->children.resize(1);
      node = &node->children.front();
    }
  });
}

TEST(HookEventReading, PredicatesCompareStructurallyAndNeverThrow) {
  const RuntimeEvent event = event_with(json::parse(R"({"n": 1, "obj": {"a": 1, "b": [1, 2]}, "empty": null,
                                                        "a~b": {"c/d": true}})"));
  // Equality is structural: 1 matches 1.0, key order in objects does not matter, and 2.0 matches 2
  // inside an array.
  EXPECT_TRUE(hooks::evaluate_predicate(equals("/n", 1.0), event));
  EXPECT_TRUE(hooks::evaluate_predicate(equals("/obj", json::parse(R"({"b": [1, 2.0], "a": 1})")), event));
  // Pointer escapes apply: ~0 reads as "~" and ~1 as "/", reaching "a~b" and then "c/d".
  EXPECT_TRUE(hooks::evaluate_predicate(equals("/a~0b/c~1d", true), event));
  // "01" is not a valid array index under JSON pointer rules, so the predicate is false rather
  // than throwing.
  EXPECT_FALSE(hooks::evaluate_predicate(equals("/obj/b/01", 2), event));
  // A missing path does not equal null.
  EXPECT_FALSE(hooks::evaluate_predicate(equals("/missing", json()), event));
  HookPredicate exists;
  exists.kind = HookPredicateKind::Exists;
  exists.field = RuntimeEventField::DataPointer;
  exists.pointer = "/empty";
  // Exists is true for a key that is present with a null value.
  EXPECT_TRUE(hooks::evaluate_predicate(exists, event));
  exists.field = RuntimeEventField::OwnerScope;
  exists.pointer.clear();
  EXPECT_FALSE(hooks::evaluate_predicate(exists, event));  // empty owner scope
  // With the field left at its default, Equals compares against the event type.
  HookPredicate type;
  type.kind = HookPredicateKind::Equals;
  type.value = "before_tool_execution";
  EXPECT_TRUE(hooks::evaluate_predicate(type, event));
}

TEST(HookEventReading, TemplatesSubstitutePointersWithoutRunningCode) {
  const json data = json::parse(R"({"tool": "search", "arguments": {"q": "cats"}, "n": 3})");
  // A placeholder that is the whole string is replaced by the pointed-to value with its JSON type,
  // so "whole" becomes an object and the list item the number 3. Placeholders inside text are
  // stringified, a missing pointer such as "/none" adds nothing, and placeholders not starting
  // with "/" stay verbatim.
  const json filled = hooks::map_hook_input(
      HookInputMapper{HookInputMapperKind::Template, "",
                      json::parse(R"({"whole": "{{/arguments}}", "text": "{{/tool}}: {{/arguments/q}} x{{/n}}{{/none}}",
                                      "literal": "{{tool}} {{__import__('os')}}", "list": ["{{/n}}"]})"),
                      ""},
      data);
  EXPECT_EQ(filled, json::parse(R"({"whole": {"q": "cats"}, "text": "search: cats x3",
                                    "literal": "{{tool}} {{__import__('os')}}", "list": [3]})"));
  // The default mapper passes the data through whole; a JsonPointer mapper with a missing path
  // yields null.
  EXPECT_EQ(hooks::map_hook_input(HookInputMapper{}, data), data);
  EXPECT_TRUE(hooks::map_hook_input(HookInputMapper{HookInputMapperKind::JsonPointer, "/nope", json(), ""}, data).is_null());
}

TEST(HookRegistry, AdmissionChecksTargetsCapabilitiesEffectsAndIds) {
  DummyTool tool;
  // This contract offers only "read" with an ExternalRead effect, and "forbidden" is barred
  // outright.
  HookRegistry registry(
      [&](std::string_view id) -> std::optional<HookTargetContract> {
        if (id != "audit") return std::nullopt;
        return HookTargetContract{&tool, {"read"}, ToolEffectClass::ExternalRead};
      },
      {"forbidden"});
  auto admit = [&](auto change) {
    HookDefinitionData data = hook_data("d1");
    change(data);
    registry.admit(HookDefinition::create(data));
  };
  // Each refusal comes from one mismatch: an unknown target, a capability the target lacks, a
  // barred capability, an effect the contract does not declare, and a host mapper. None of them
  // leaves anything admitted.
  EXPECT_THROW(admit([](HookDefinitionData& d) { d.target_id = "other"; }), std::invalid_argument);
  EXPECT_THROW(admit([](HookDefinitionData& d) { d.required_capabilities = {"write"}; }), std::invalid_argument);
  EXPECT_THROW(admit([](HookDefinitionData& d) { d.required_capabilities = {"forbidden"}; }), std::invalid_argument);
  EXPECT_THROW(admit([](HookDefinitionData& d) { d.effect = ToolEffectClass::ExternalWrite; }), std::invalid_argument);
  EXPECT_THROW(admit([](HookDefinitionData& d) {
                 d.input_mapper.kind = HookInputMapperKind::HostMapper;
                 d.input_mapper.host_mapper_id = "m";
               }),
               std::invalid_argument);
  EXPECT_EQ(registry.size(), 0u);

  admit([](HookDefinitionData& d) { d.required_capabilities = {"read"}; });
  // Admitting an identical definition a second time is a no-op; the same id with a different
  // priority throws.
  admit([](HookDefinitionData& d) { d.required_capabilities = {"read"}; });  // the same definition again
  EXPECT_EQ(registry.size(), 1u);
  EXPECT_THROW(admit([](HookDefinitionData& d) { d.priority = 7; }), std::invalid_argument);

  // Run order: priority descending, then definition id.
  for (auto [id, priority] : {std::pair{"c", 1u}, {"b", 5u}, {"a", 1u}})
    admit([&, id = id, priority = priority](HookDefinitionData& d) {
      d.definition_id = id;
      d.priority = priority;
    });
  std::vector<std::string> order;
  for (const auto& hook : *registry.hooks_for(HookPhase::BeforeToolExecution))
    order.push_back(hook->definition.data().definition_id);
  EXPECT_EQ(order, (std::vector<std::string>{"b", "a", "c", "d1"}));
  EXPECT_FALSE(registry.has_hooks(HookPhase::RunFailed));
}

TEST(HookRegistry, ABatchIsAdmittedWholeOrNotAtAll) {
  DummyTool tool;
  HookRegistry registry([&](std::string_view) -> std::optional<HookTargetContract> {
    return HookTargetContract{&tool, {}, ToolEffectClass::ExternalRead};
  }, {});
  auto batch = [](std::vector<std::pair<const char*, unsigned>> hooks) {
    std::vector<HookDefinition> out;
    for (auto [id, priority] : hooks) {
      HookDefinitionData data = hook_data(id);
      data.priority = priority;
      out.push_back(HookDefinition::create(std::move(data)));
    }
    return out;
  };
  // Duplicates inside a batch collapse, so m and z bring the size to 2.
  registry.admit_all(batch({{"m", 2}, {"z", 1}, {"m", 2}}));  // the same definition twice counts once
  // This snapshot is kept across later admissions, which leave it unchanged, as the last check
  // confirms.
  const auto before = registry.hooks_for(HookPhase::BeforeToolExecution);
  // z is already admitted with priority 1, so z at 4 conflicts, and a is not admitted either: a
  // batch fails as a whole.
  EXPECT_THROW(registry.admit_all(batch({{"a", 9}, {"z", 4}})), std::invalid_argument);
  // Two definitions with one id and different priorities conflict within the same batch.
  EXPECT_THROW(registry.admit_all(batch({{"b", 9}, {"b", 4}})), std::invalid_argument);
  EXPECT_EQ(registry.size(), 2u);
  registry.admit_all(batch({{"y", 1}, {"a", 3}, {"n", 2}}));
  std::vector<std::string> order;
  for (const auto& hook : *registry.hooks_for(HookPhase::BeforeToolExecution))
    order.push_back(hook->definition.data().definition_id);
  // Priority descending, then id: a (3), m and n (2), y and z (1).
  EXPECT_EQ(order, (std::vector<std::string>{"a", "m", "n", "y", "z"}));
  EXPECT_EQ(before->size(), 2u);  // a snapshot taken earlier is unchanged
}

TEST(HookRunner, FailClosedBlocksAndSkipsLaterHooksWhileContinueGoesOn) {
  HookDefinitionData guard = hook_data("guard");
  // Priority 2 puts guard ahead of later, and NonIdempotent keeps it from being retried, so
  // exactly one call is made.
  guard.priority = 2;
  guard.idempotency = HookIdempotency::NonIdempotent;
  HookDefinitionData later = hook_data("later");
  Hooks hooks({guard, later}, [](const HookInvocation& invocation, const RuntimeEvent&, std::uint32_t) {
    return invocation.definition_id != "guard";
  });
  try {
    hooks.fire(event_with(json::object()));
    FAIL() << "not blocked";
  } catch (const HookBoundaryBlocked& blocked) {
    EXPECT_STREQ(blocked.what(), "lifecycle hook 'guard' blocked before_tool_execution: ValueError: refused");
    EXPECT_EQ(blocked.definition_id(), "guard");
  }
  // The failure stops the phase, so later is journaled but stays Scheduled and is never called.
  EXPECT_EQ(hooks.calls.load(), 1);
  EXPECT_EQ(hooks.states(), (std::vector<HookExecutionState>{HookExecutionState::Failed, HookExecutionState::Scheduled}));

  // With Continue, guard's failure is journaled and the next hook still runs.
  guard.failure_mode = HookFailureMode::Continue;
  Hooks going_on({guard, later}, [](const HookInvocation& invocation, const RuntimeEvent&, std::uint32_t) {
    return invocation.definition_id != "guard";
  });
  going_on.fire(event_with(json::object()));
  EXPECT_EQ(going_on.states(), (std::vector<HookExecutionState>{HookExecutionState::Failed, HookExecutionState::Succeeded}));
  const HookJournalEntry failed = going_on.journal->entries().front();
  ASSERT_EQ(failed.receipts.size(), 1u);
  EXPECT_FALSE(failed.receipts[0].data().succeeded);
  // The receipt's idempotency key is the invocation id.
  EXPECT_EQ(failed.receipts[0].data().idempotency_key, failed.invocation.invocation_id);
}

TEST(HookRunner, IdempotentHooksWithAKnownEffectAreRetried) {
  HookDefinitionData data = hook_data("flaky");
  // The body succeeds only on attempt 3, so two failed attempts are retried and three receipts are
  // kept.
  Hooks hooks({data}, [](const HookInvocation&, const RuntimeEvent&, std::uint32_t attempt) { return attempt == 3; });
  hooks.fire(event_with(json::object()));
  const HookJournalEntry entry = hooks.journal->entries().front();
  EXPECT_EQ(entry.state, HookExecutionState::Succeeded);
  ASSERT_EQ(entry.receipts.size(), 3u);
  EXPECT_EQ(entry.receipts[2].data().attempt, 3u);

  // With an Unknown effect the same failing hook gets a single attempt and blocks.
  data.effect = ToolEffectClass::Unknown;
  Hooks once({data}, [](const HookInvocation&, const RuntimeEvent&, std::uint32_t) { return false; });
  EXPECT_THROW(once.fire(event_with(json::object())), HookBoundaryBlocked);
  EXPECT_EQ(once.calls.load(), 1);
}

TEST(HookRunner, AHangingHookTimesOutAndTheRunsStopEndsTheWait) {
  std::atomic<bool> release{false};
  // Spins until release is set, outliving any hook timeout; setting release at the end lets both
  // fixtures' callbacks finish.
  auto hang = [&](const HookInvocation&, const RuntimeEvent&, std::uint32_t) {
    while (!release) std::this_thread::sleep_for(1ms);
    return true;
  };
  HookDefinitionData data = hook_data("slow");
  Hooks hooks({data}, hang, 150ms);
  const auto started = std::chrono::steady_clock::now();
  try {
    hooks.fire(event_with(json::object()));
    FAIL() << "not blocked";
  } catch (const HookBoundaryBlocked& blocked) {
    // The runtime gives up after 150 ms and blocks with a timeout, long before the callback
    // returns.
    EXPECT_NE(std::string(blocked.what()).find("timed out after 150 ms"), std::string::npos) << blocked.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(hooks.states(), std::vector<HookExecutionState>{HookExecutionState::TimedOut});

  // The 60 s timeout leaves cancellation as the only way out.
  Hooks stopped({data}, hang, 60s);
  HookPhaseContext context;
  context.cancel_token = std::make_shared<CancelToken>();
  std::thread canceller([token = context.cancel_token] {
    std::this_thread::sleep_for(50ms);
    token->cancel();
  });
  // Cancelling the token after 50 ms ends the wait with CancelledError and marks the invocation
  // Abandoned.
  EXPECT_THROW(stopped.fire(event_with(json::object()), context), CancelledError);
  canceller.join();
  EXPECT_EQ(stopped.states(), std::vector<HookExecutionState>{HookExecutionState::Abandoned});
  // Releasing the callback lets it report success, which must not change the Abandoned state.
  release = true;
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(stopped.states(), std::vector<HookExecutionState>{HookExecutionState::Abandoned});  // late results change nothing
}

TEST(HookRunner, AnOwnersStuckHooksHoldOnlyItsOwnShareOfThreads) {
  HeldCallbacks callbacks;
  std::atomic<int>& holding = callbacks.holding;
  std::atomic<int>& ended = callbacks.ended;
  HookBody held = callbacks.body();
  HookDefinitionData data = hook_data("stuck");
  data.idempotency = HookIdempotency::NonIdempotent;
  // NonIdempotent gives one attempt per fire, and 500 ms is each attempt's timeout.
  Hooks stuck({data}, held, 500ms);
  HookPhaseContext mine;
  mine.pool_owner = pool_owner_of_scope("stuck-owner");
  std::vector<std::thread> firing;
  // kHookThreadsPerOwner fires for one owner; each times out and blocks, but its callback keeps
  // its thread until released.
  for (std::size_t i = 0; i < kHookThreadsPerOwner; ++i)
    firing.emplace_back([&] { EXPECT_THROW(stuck.fire(event_with(json::object()), mine), HookBoundaryBlocked); });
  for (auto& thread : firing) thread.join();
  EXPECT_EQ(holding.load(), static_cast<int>(kHookThreadsPerOwner));

  // The owner's next attempt waits for a thread of its own share: scheduled, never running, then
  // timed out without reaching its target.
  std::thread waiting([&] {
    try {
      stuck.fire(event_with(json::object()), mine);
      ADD_FAILURE() << "not blocked";
    } catch (const HookBoundaryBlocked& blocked) {
      // The expected message shows that the per-owner share is 16 threads.
      EXPECT_NE(std::string(blocked.what()).find("timed out after 500 ms: it never began: all 16 hook executor "
                                                 "threads that owner scope 'stuck-owner' may take are taken"),
                std::string::npos)
          << blocked.what();
    }
  });
  std::vector<HookJournalEntry> entries = stuck.journal->entries();
  // Waits up to about 400 ms for one more invocation to appear in the journal beyond the stuck
  // ones.
  for (int i = 0; i < 400 && entries.size() <= kHookThreadsPerOwner; ++i) {
    std::this_thread::sleep_for(1ms);
    entries = stuck.journal->entries();
  }
  ASSERT_EQ(entries.size(), kHookThreadsPerOwner + 1);
  EXPECT_EQ(entries.back().state, HookExecutionState::Scheduled);
  waiting.join();
  entries = stuck.journal->entries();
  // The wait ends in TimedOut with one receipt whose target_reached is false, and no new callback
  // was entered.
  EXPECT_EQ(entries.back().state, HookExecutionState::TimedOut);
  ASSERT_EQ(entries.back().receipts.size(), 1u);
  EXPECT_FALSE(entries.back().receipts[0].data().target_reached);
  EXPECT_EQ(holding.load(), static_cast<int>(kHookThreadsPerOwner));

  // Another owner's hook runs at once, on a thread of its own share.
  Hooks other({hook_data("other")}, [](const HookInvocation&, const RuntimeEvent&, std::uint32_t) { return true; },
              100ms);
  HookPhaseContext theirs;
  theirs.pool_owner = pool_owner_of_scope("other-owner");
  other.fire(event_with(json::object()), theirs);
  EXPECT_EQ(other.states(), std::vector<HookExecutionState>{HookExecutionState::Succeeded});

  // After release, waits for every held callback to end and every lease to drop; then the same
  // owner gets a thread again.
  callbacks.release();
  for (int i = 0; i < 2000 && ended < static_cast<int>(kHookThreadsPerOwner); ++i) std::this_thread::sleep_for(1ms);
  wait_until_no_hook_thread_is_taken();
  Hooks again({hook_data("again")}, [](const HookInvocation&, const RuntimeEvent&, std::uint32_t) { return true; },
              1s);
  again.fire(event_with(json::object()), mine);
  EXPECT_EQ(again.states(), std::vector<HookExecutionState>{HookExecutionState::Succeeded});
}

TEST(HookExecutor, AttemptsInsideAnOwnersHookAttemptsNeverWaitForTheThreadsThoseHold) {
  wait_until_no_hook_thread_is_taken();
  std::shared_ptr<PoolOwner> owner = pool_owner_of_scope("nesting-owner");
  auto stop = std::make_shared<CancelToken>();
  // Each inside_hook_attempt adds one level of nesting to the lineage, the depth counts those
  // levels, and the stop token travels with them.
  const std::shared_ptr<const DispatchLineage> outer = inside_hook_attempt(nullptr, stop);
  const std::shared_ptr<const DispatchLineage> inner = inside_hook_attempt(outer, stop);
  EXPECT_EQ(hook_attempt_depth(nullptr), 0u);
  EXPECT_EQ(hook_attempt_depth(outer), 1u);
  EXPECT_EQ(hook_attempt_depth(inner), 2u);
  EXPECT_EQ(enclosing_run_stop(inner), stop);  // runs started inside stop with the attempt

  std::vector<HookThreadLease> held;
  for (std::size_t i = 0; i < kHookThreadsPerOwner; ++i) {
    // Depth 0 takes its full share of kHookThreadsPerOwner leases.
    HookThreadOffer offer = lease_hook_thread(owner, 0, nullptr);
    ASSERT_TRUE(offer.lease) << offer.reason;
    held.push_back(std::move(*offer.lease));
  }
  // Its own depth is full: an attempt there waits for one of those threads.
  std::atomic<bool> woken{false};
  // The next depth-0 request is refused as OwnerBusy and leaves a waiter whose callback sets
  // woken.
  HookThreadOffer waiting = lease_hook_thread(owner, 0, [&woken] { woken = true; });
  EXPECT_EQ(waiting.refusal, HookThreadOffer::Refusal::OwnerBusy);
  // Work inside those attempts is served past them, a full bound per depth.
  std::vector<HookThreadLease> nested;
  for (std::size_t i = 0; i < kHookThreadsPerOwner; ++i) {
    // Depth 1 has its own bound of the same size, so all of these succeed although depth 0 is
    // full.
    HookThreadOffer offer = lease_hook_thread(owner, 1, nullptr);
    ASSERT_TRUE(offer.lease) << offer.reason;
    nested.push_back(std::move(*offer.lease));
  }
  HookThreadOffer deeper_full = lease_hook_thread(owner, 1, nullptr);
  EXPECT_EQ(deeper_full.refusal, HookThreadOffer::Refusal::OwnerBusy);
  // The refusal reason names the nesting depth.
  EXPECT_NE(deeper_full.reason.find("inside 1 hook attempts"), std::string::npos) << deeper_full.reason;
  // The depth-2 lease is a temporary released at the end of this statement, so the owner ends up
  // holding kHookThreadsPerOwner at each of depths 0 and 1, twice the share in all.
  EXPECT_TRUE(lease_hook_thread(owner, 2, nullptr).lease);
  EXPECT_EQ(owner->hooks.threads, 2 * kHookThreadsPerOwner);

  // A thread freed at another depth wakes no waiter of this one; one of its own depth does.
  nested.pop_back();
  EXPECT_FALSE(woken.load());
  held.pop_back();
  EXPECT_TRUE(woken.load());
  stop_waiting_for_hook_thread(waiting.waiter);
  held.clear();
  nested.clear();
  wait_until_no_hook_thread_is_taken();
}

TEST(HookRunner, PastTheProcessBoundOnlyOwnersAboveTheirShareAreRefused) {
  HeldCallbacks callbacks;
  std::atomic<int>& holding = callbacks.holding;
  std::atomic<int>& ended = callbacks.ended;
  HookBody held = callbacks.body();
  wait_until_no_hook_thread_is_taken();  // none left taken by an earlier test's attempts
  HookDefinitionData data = hook_data("stuck");
  data.idempotency = HookIdempotency::NonIdempotent;
  // Long enough that every callback is entered before its attempt times out, on a loaded machine too.
  Hooks stuck({data}, held, 1s);
  // Owners each under their own bound, together taking every thread of the process.
  constexpr std::size_t kEach = kHookThreadsPerOwner / 2;
  constexpr std::size_t kOwners = kMaxHookExecutorThreads / kEach;
  std::vector<std::thread> firing;
  for (std::size_t owner = 0; owner < kOwners; ++owner) {
    HookPhaseContext context;
    context.pool_owner = pool_owner_of_scope("owner-" + std::to_string(owner));
    for (std::size_t i = 0; i < kEach; ++i)
      firing.emplace_back([&stuck, context] { EXPECT_THROW(stuck.fire(event_with(json::object()), context), HookBoundaryBlocked); });
  }
  for (auto& thread : firing) thread.join();
  // Every callback entered means all kMaxHookExecutorThreads threads are held.
  EXPECT_EQ(holding.load(), static_cast<int>(kMaxHookExecutorThreads));

  // An owner holding its share of them (256 among 32 owners: 8) fails at once, saying so.
  HookPhaseContext full;
  // owner-0 already holds 8 threads, which equals the share each of 32 owners may take past the
  // process bound, so it is refused at once instead of waiting out its 5 s timeout.
  full.pool_owner = pool_owner_of_scope("owner-0");
  Hooks more({hook_data("more")}, [](const HookInvocation&, const RuntimeEvent&, std::uint32_t) { return true; }, 5s);
  const auto started = std::chrono::steady_clock::now();
  try {
    more.fire(event_with(json::object()), full);
    ADD_FAILURE() << "not blocked";
  } catch (const HookBoundaryBlocked& blocked) {
    EXPECT_NE(std::string(blocked.what()).find("all 256 hook executor threads of the process are taken, 8 of them by "
                                               "owner scope 'owner-0', as many as an owner may take past that (8, "
                                               "with 32 owners' hooks running)"),
              std::string::npos)
        << blocked.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // Refused before the target ran, so no call was made.
  EXPECT_EQ(more.calls.load(), 0);

  // An owner holding none gets a thread all the same.
  Hooks late({hook_data("late")}, [](const HookInvocation&, const RuntimeEvent&, std::uint32_t) { return true; }, 5s);
  HookPhaseContext fresh;
  // An owner holding nothing is let through even with every thread of the process taken.
  fresh.pool_owner = pool_owner_of_scope("late-owner");
  late.fire(event_with(json::object()), fresh);
  EXPECT_EQ(late.states(), std::vector<HookExecutionState>{HookExecutionState::Succeeded});

  callbacks.release();
  for (int i = 0; i < 5000 && ended < static_cast<int>(kMaxHookExecutorThreads); ++i) std::this_thread::sleep_for(1ms);
  wait_until_no_hook_thread_is_taken();
  // Once all threads are back, owner-0's hook runs.
  more.fire(event_with(json::object()), full);
  EXPECT_EQ(more.calls.load(), 1);
}

TEST(HookRunner, PredicatesSelectHooksAndObservationalOnesAreDeliveredInOrder) {
  // search fires only for "search" tool calls and gets the call's arguments as input through the
  // JSON pointer mapper.
  HookDefinitionData search = hook_data("search");
  search.delivery = HookDelivery::DurableObservational;
  search.predicate = equals("/tool", "search");
  search.input_mapper.json_pointer = "/arguments";
  HookDefinitionData any = hook_data("any");
  any.delivery = HookDelivery::DurableObservational;
  any.idempotency = HookIdempotency::NonIdempotent;
  std::mutex mutex;
  std::vector<json> inputs;
  Hooks hooks({search, any}, [&](const HookInvocation& invocation, const RuntimeEvent&, std::uint32_t) {
    std::lock_guard lock(mutex);
    inputs.push_back(invocation.input);
    // Failures of durable observational hooks do not block, so fire returns normally even though
    // "any" fails.
    return invocation.definition_id != "any";  // an observational failure blocks nothing
  });
  hooks.fire(event_with(json::parse(R"({"tool": "delete", "arguments": {"id": 1}})")));
  hooks.fire(event_with(json::parse(R"({"tool": "search", "arguments": {"q": "x"}})")));
  std::lock_guard lock(mutex);
  ASSERT_EQ(inputs.size(), 3u);
  // The "delete" event matches only "any"; the "search" event runs both, "any" first by id at
  // equal priority, then "search" with just {"q": "x"}.
  EXPECT_EQ(inputs[0]["tool"], "delete");  // "any" sees the whole data; "search" only its calls
  EXPECT_EQ(inputs[1]["tool"], "search");
  EXPECT_EQ(inputs[2], json::parse(R"({"q": "x"})"));
}

TEST(HookJournal, KeepsTheLatestInvocationsOnly) {
  InMemoryHookJournal journal;
  // Schedules ten more invocations than the journal holds, so the oldest ten, inv-0 through inv-9,
  // are dropped.
  for (std::size_t i = 0; i < InMemoryHookJournal::kCapacity + 10; ++i) {
    HookInvocation invocation;
    invocation.invocation_id = "inv-" + std::to_string(i);
    journal.schedule(invocation);
  }
  EXPECT_EQ(journal.entries().size(), InMemoryHookJournal::kCapacity);
  EXPECT_FALSE(journal.find("inv-9"));
  // A transition on an invocation that is still kept updates its state.
  journal.transition("inv-4105", HookExecutionState::Succeeded);
  EXPECT_EQ(journal.find("inv-4105")->state, HookExecutionState::Succeeded);
}

TEST(HookReceipts, TextsAreBoundedAndValidUtf8) {
  HookExecutionReceiptData data;
  // Invalid bytes, a 40000-byte run and a trailing partial character all go into one receipt.
  data.error = std::string("bad \xff\xfe bytes ") + std::string(40000, 'x') + "\xe2\x82";
  const HookExecutionReceipt receipt = HookExecutionReceipt::create(data);
  EXPECT_LE(receipt.data().error.size(), kMaxReceiptTextBytes);
  EXPECT_TRUE(is_valid_utf8(receipt.data().error));
  // Each invalid byte becomes U+FFFD, the replacement character, and the text is cut to
  // kMaxReceiptTextBytes while staying valid UTF-8.
  EXPECT_EQ(receipt.data().error.rfind("bad \xEF\xBF\xBD\xEF\xBF\xBD bytes", 0), 0u);
  // "é" is two bytes, so a 2-byte bound on the three-byte "hé" drops it whole and keeps "h".
  EXPECT_EQ(bounded_utf8("h\xc3\xa9", 2, ""), "h");  // never cuts a character in half
}

TEST(HookRuntimeInRuns, ABlockedCheckpointPhaseFailsTheRunAfterTheCheckpointWasSaved) {
  struct Recorder : LifecycleListener {
    std::mutex mutex;
    std::vector<LifecycleEvent> events;
    void on_phase(const LifecycleEvent& event) override {
      std::lock_guard lock(mutex);
      events.push_back(event);
    }
  };
  register_fn_type();
  // Both nodes write to "x", whose overwrite reducer keeps the last value written.
  bodies()["hooked"] = [](const NodeInput&) { return writes({write("x", 1)}); };
  bodies()["after"] = [](const NodeInput&) { return writes({write("x", 2)}); };
  auto store = std::make_shared<InMemoryCheckpointStore>();
  auto engine = GraphEngine::compile(json::parse(R"({"topology_version": 1, "name": "g", "channels": {"x": {"reducer": "overwrite"}},
      "nodes": {"hooked": {"type": "fn"}, "after": {"type": "fn"}},
      "edges": [{"from": "__start__", "to": "hooked"}, {"from": "hooked", "to": "after"}]})"),
                                     {}, store);
  HookDefinitionData data = hook_data("after-step", HookPhase::CheckpointPublished);
  // The hook fires on the checkpoint published for step 1, fails, and as NonIdempotent is not
  // retried.
  data.predicate = equals("/step", 1);
  data.idempotency = HookIdempotency::NonIdempotent;
  Hooks hooks({data}, [](const HookInvocation&, const RuntimeEvent&, std::uint32_t) { return false; });
  auto recorder = std::make_shared<Recorder>();
  engine->set_hook_runtime(hooks.runtime);
  engine->set_lifecycle_listener(recorder);
  RunConfig config;
  config.thread_id = "t";
  EXPECT_THROW(engine->run(config), HookBoundaryBlocked);
  // The checkpoint was published before the hook blocked, so both the input's and the step's
  // checkpoints are stored.
  EXPECT_EQ(store->list("t", 10).size(), 2u);  // the input's and the step's checkpoints stay
  // The listener's last event is run_failed with error_type "hook_blocked", and its first carries
  // the graph name and the mode.
  EXPECT_EQ(recorder->events.back().type, "run_failed");
  EXPECT_EQ(recorder->events.back().data["error_type"], "hook_blocked");
  EXPECT_EQ(recorder->events.front().data["graph"], "g");
  EXPECT_EQ(recorder->events.front().data["mode"], "run");

  engine->set_hook_runtime(nullptr);
  // Without the hook runtime, resuming continues from the stored checkpoint to "after", which
  // overwrites x with 2.
  const RunResult resumed = engine->resume("t", json());  // the thread goes on from the kept checkpoint
  EXPECT_EQ(value_of(resumed, "x"), 2);
}
