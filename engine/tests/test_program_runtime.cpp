// The durable program runtime on C++ nodes: what the Python host cannot reach (model-token usage
// inside a node, a checkpoint changed behind the runtime's back).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <mutex>
#include <optional>
#include <tuple>

#include "failing_allocations.hpp"
#include "graph_test_support.hpp"
#include "quillmar_core/graph/node_interrupt.hpp"
#include "quillmar_program/compiler.hpp"
#include "quillmar_program/runtime.hpp"

namespace quillmar::program {
namespace {

using graph::testing::bodies;

// Test fixture that compiles one JavaScript program against a registry holding only the "fn" node,
// admits it to an in-memory catalog under owner scope "me", and builds a ProgramRuntime over that
// catalog. Each test sets the node bodies its script names before building its Rig.
struct Rig {
  RegistrySnapshot registry;
  std::shared_ptr<ProgramCatalog> catalog;
  // Shared with the runtime, so a test can load, alter and save checkpoints behind the runtime's
  // back.
  std::shared_ptr<graph::InMemoryCheckpointStore> checkpoints = std::make_shared<graph::InMemoryCheckpointStore>();
  std::unique_ptr<ProgramRuntime> runtime;
  // Set in the constructor body once the catalog has admitted the bundle; run() and the tests
  // dereference it.
  std::optional<ProgramVersion> version;

  // scheduler_threads goes straight into RuntimeConfig, and configure may change the config just
  // before the runtime is built, so any limits a test sets are checked while the Rig is
  // constructed.
  explicit Rig(const std::string& script, std::uint64_t scheduler_threads = 0,
               const std::function<void(RuntimeConfig&)>& configure = {})
      : registry(fn_registry()) {
    ProgramCompiler compiler(registry, default_compiler_config("test"));
    const ProgramBundle bundle = compiler.compile(ProgramSource::from_javascript("t.js", script, {}, {}, {}));
    AdmissionProfileBuilder profile_builder;
    // The profile accepts JavaScript sources with declared-only effects, schema versions up to 4,
    // and Unmanaged as the lowest execution guarantee.
    profile_builder.id("p").semantic_version("1").registry(registry).max_program_schema_version(4)
        .minimum_execution_guarantee(ExecutionGuarantee::Unmanaged).allow_source_kind(SourceKind::JavaScript)
        .allow_effect_mode(EffectMode::DeclaredOnly);
    // Every executable in the registry is allowed; here the only one is "fn".
    for (const auto& identity : registry.identities()) profile_builder.allow_executable(identity);
    const AdmissionProfile profile = profile_builder.build();
    const PolicySnapshot policy = PolicySnapshotBuilder().id("q").semantic_version("1").owner_scope("me")
                                      .admission_profile(profile).minimum_execution_guarantee(ExecutionGuarantee::Unmanaged)
                                      .build();
    catalog = std::make_shared<ProgramCatalog>(
        CatalogConfig{std::make_shared<InMemoryProgramStore>(), registry, nullptr, "test", {}, 1, nullptr, ""});
    version = catalog->admit(bundle, ProgramAdmission{"me", profile, policy, {}});
    RuntimeConfig config{catalog, checkpoints, nullptr, std::make_shared<InMemoryProgramTransitionStore>(),
                         scheduler_threads};
    if (configure) configure(config);
    runtime = std::make_unique<ProgramRuntime>(config);
  }

  // Registers the "fn" node type with the graph NodeFactory, then adds one node executable whose
  // factory hands every creation to that type, with a plain object schema for its config.
  static RegistrySnapshot fn_registry() {
    graph::testing::register_fn_type();
    RegistrySnapshotBuilder builder;
    builder.add_node(ExecutableManifest{ExecutableKind::Node, "fn", "1", "d", "test", {}, {}, ExecutionGuarantee::Strict},
                     [](const std::string& name, const json& config, const graph::NodeContext& ctx) {
                       return graph::NodeFactory::instance().create("fn", name, config, ctx);
                     },
                     json{{"type", "object"}}, json::object(), {});
    return builder.build();
  }

  // Runs synchronously as owner "me", with an empty object as input and the given budget.
  ProgramResult run(RunBudget budget = {}) {
    return runtime->run("me", *version, ProgramInvocation{json::object(), budget, "trace"});
  }
};

// Each step runs a node that reports its own token use. With a budget of 100, steps a, b and c run
// (40, 80, 120). c's node spends past the budget from inside, so usage reads 120, the remainder
// reads 0 rather than going negative, and d is the step refused.
TEST(ProgramRuntime, ModelTokensSpentByNodesEndTheRunWhenTheBudgetIsUsed) {
  bodies()["spend40"] = [](const graph::NodeInput& input) {
    // 40 tokens per attempt, as the 120 expected after three steps shows.
    input.ctx.usage->add(ChatCompletion::Usage{30, 10, 40});
    return graph::NodeResult{};
  };
  Rig rig(R"(const g = graph("g").node("n", "fn", {fn: "spend40"}).edge(START, "n").edge("n", END);
             program({steps: [run(g, {}, {id: "a"}), run(g, {}, {id: "b"}), run(g, {}, {id: "c"}),
                              run(g, {}, {id: "d"})]});)");
  RunBudget budget;
  budget.model_tokens = 100;
  const ProgramResult result = rig.run(budget);
  EXPECT_EQ(result.status(), ProgramTerminalStatus::BudgetExhausted);
  ASSERT_TRUE(result.failure());
  EXPECT_EQ(result.failure()->code, "BUDGET_MODEL_TOKENS");
  EXPECT_EQ(result.failure()->operation_id, "d");
  EXPECT_EQ(result.usage().model_tokens, 120u);
  EXPECT_EQ(result.remaining_budget().model_tokens, 0u);
}

// A checkpoint whose program definition hash no longer matches makes resume end with
// CheckpointIncompatible, and the witness names the hash it found.
TEST(ProgramRuntime, AChangedCheckpointIsIncompatible) {
  bodies()["ask_once"] = [](const graph::NodeInput& input) -> graph::NodeResult {
    // The first run has no resume value, so the node interrupts and the run pauses; the resume
    // below supplies one.
    if (!input.ctx.resume_value) throw graph::NodeInterrupt("question", json("why?"));
    return graph::NodeResult{};
  };
  Rig rig(R"(const g = graph("g").node("n", "fn", {fn: "ask_once"}).edge(START, "n").edge("n", END);
             program({steps: [run(g, {}, {id: "ask"})]});)");
  const ProgramResult paused = rig.run();
  ASSERT_EQ(paused.status(), ProgramTerminalStatus::Interrupted);
  // A step's checkpoint thread is the run id, a slash, and the step id.
  const std::string thread = paused.run_id() + "/ask";
  graph::Checkpoint changed = *rig.checkpoints->load_latest(thread);
  // A fresh id saves the altered copy as a new checkpoint; the test relies on resume reading this
  // newer one.
  changed.id = graph::Checkpoint::generate_id();
  changed.metadata["program"]["definition_hash"] = "sha256:another";
  rig.checkpoints->save(changed);

  const ProgramResult resumed =
      rig.runtime->resume("me", paused.run_id(), ProgramResume{json("because"), "trace", nullptr, ""}).wait();
  EXPECT_EQ(resumed.status(), ProgramTerminalStatus::CheckpointIncompatible);
  ASSERT_TRUE(resumed.failure());
  EXPECT_EQ(resumed.failure()->code, "CHECKPOINT_INCOMPATIBLE");
  EXPECT_EQ(resumed.failure()->witness["found"], json({{"definition_hash", "sha256:another"}}));
}

// The node makes every later allocation fail, so the attempt cannot build its result. The
// bad_alloc reaches the handle's waiter, and try_result still reports it after allocation works
// again.
TEST(ProgramRuntime, AnAttemptThatCannotMakeItsResultEndsWithTheFailure) {
  std::optional<testing::FailingAllocations> failing;
  bodies()["exhaust"] = [&failing](const graph::NodeInput&) {
    failing.emplace();  // from here on nothing can be allocated, the attempt's own result included
    return graph::NodeResult{};
  };
  Rig rig(R"(const g = graph("g").node("n", "fn", {fn: "exhaust"}).edge(START, "n").edge("n", END);
             program({steps: [run(g, {}, {id: "a"})]});)",
          1);  // on a scheduler thread
  ProgramHandle handle = rig.runtime->start("me", *rig.version, ProgramInvocation{json::object(), {}, "trace"});
  EXPECT_THROW(handle.wait(), std::bad_alloc);
  // Allocations work again from here, so the throw below comes from the failure the handle kept,
  // not from a new allocation.
  failing.reset();
  EXPECT_THROW(handle.try_result(), std::bad_alloc);
}

// On a scheduler thread, or on the thread whose wait runs it, a node waiting for its own attempt
// would run queued work for ever: the attempt ends only after the node.
TEST(ProgramRuntime, ANodeWaitingForItsOwnAttemptIsRefused) {
  // Both ways of running attempts named in the comment above are covered.
  for (const std::uint64_t threads : {0, 1}) {
    std::optional<ProgramHandle> own;
    std::mutex own_set;  // held until `own` is set
    std::string refusal;
    // The body waits on its own handle. The refusal arrives as a runtime_error whose text is kept
    // for the check below, and the body then returns normally.
    bodies()["wait_own"] = [&](const graph::NodeInput&) {
      { std::lock_guard seen(own_set); }
      try {
        own->wait();
      } catch (const std::runtime_error& error) {
        refusal = error.what();
      }
      return graph::NodeResult{};
    };
    Rig rig(R"(const g = graph("g").node("n", "fn", {fn: "wait_own"}).edge(START, "n").edge("n", END);
               program({steps: [run(g, {}, {id: "a"})]});)",
            threads);
    {
      // start may run the node before `own` is assigned; the node blocks on this lock until the
      // handle has been stored.
      std::lock_guard hold(own_set);
      own.emplace(rig.runtime->start("me", *rig.version, ProgramInvocation{json::object(), {}, "trace"}));
    }
    // The refusal is caught inside the node, so the run itself still completes.
    EXPECT_EQ(own->wait().status(), ProgramTerminalStatus::Completed) << threads;
    EXPECT_NE(refusal.find("waits for itself"), std::string::npos) << threads << ": " << refusal;
  }
}

// Runs belong to an owner scope. "you" can neither resume "me"'s run nor run a version admitted
// for "me", and both are refused with invalid_argument.
TEST(ProgramRuntime, RunsOfAnotherOwnerScopeAreUnknown) {
  Rig rig(R"(program({steps: [output(1)]});)");
  const ProgramResult done = rig.run();
  EXPECT_EQ(done.status(), ProgramTerminalStatus::Completed);
  EXPECT_THROW(rig.runtime->resume("you", done.run_id(), ProgramResume{}), std::invalid_argument);
  EXPECT_THROW(rig.runtime->run("you", *rig.version, ProgramInvocation{}), std::invalid_argument);
}

// What C++ nodes can write and Python ones cannot: text that is not UTF-8.
TEST(ProgramValues, NodeOutputsThatAreNotJsonFailTheRunAndTheResultReadsBack) {
  // Each row holds a label, the value the node writes to channel "out", and the JSON pointer the
  // failure's witness must name: the channel itself, the bad key under it, or the list index.
  const std::vector<std::tuple<std::string, json, std::string>> outputs{
      {"a string", json("caf\xC3"), "/out"},
      {"a key", json{{"\xFF", 1}}, "/out/\xEF\xBF\xBD"},  // shown as U+FFFD
      {"NaN", json(std::nan("")), "/out"},
      {"an infinity inside a list", json::array({1, HUGE_VAL}), "/out/1"},
  };
  for (const auto& [label, value, path] : outputs) {
    SCOPED_TRACE(label);
    // The init-capture copies the row's value, since C++17 does not allow a structured binding to
    // be captured directly.
    bodies()["write_bad"] = [value = value](const graph::NodeInput&) {
      return graph::NodeResult{{graph::ChannelWrite{"out", value}}, std::nullopt, {}};
    };
    Rig rig(R"(const g = graph("g").channel("out").node("n", "fn", {fn: "write_bad"}).edge(START, "n").edge("n", END);
               program({steps: [run(g, {}, {id: "a"})]});)");
    const ProgramResult result = rig.run();
    EXPECT_EQ(result.status(), ProgramTerminalStatus::Failed);
    ASSERT_TRUE(result.failure());
    EXPECT_EQ(result.failure()->code, "VALUE_NOT_JSON");
    EXPECT_EQ(result.failure()->witness["path"], path) << result.failure()->message;
    // The failed result still serializes to canonical text that parses back to the same id.
    EXPECT_EQ(ProgramResult::parse(result.serialize_canonical()).id(), result.id());
  }
}

// Each step writes a 600-character string, under per-value and per-run limits of 1000 and 2000.
// The input and three step values come to 2 + 3 × 621 = 1865 bytes, and a fourth would make 2486,
// so step d fails with the run limit as witness.
TEST(ProgramValues, TheRunsValuesTogetherHaveALimitTheHostSets) {
  bodies()["write_600"] = [](const graph::NodeInput&) {
    return graph::NodeResult{{graph::ChannelWrite{"out", json(std::string(600, 'x'))}}, std::nullopt, {}};
  };
  Rig rig(R"(const g = graph("g").channel("out").node("n", "fn", {fn: "write_600"}).edge(START, "n").edge("n", END);
             program({steps: [run(g, {}, {id: "a"}), run(g, {}, {id: "b"}), run(g, {}, {id: "c"}),
                              run(g, {}, {id: "d"})]});)",
          0, [](RuntimeConfig& config) {
            config.max_value_bytes = 1000;
            config.max_run_value_bytes = 2000;
          });
  const ProgramResult result = rig.run();
  EXPECT_EQ(result.status(), ProgramTerminalStatus::Failed);
  ASSERT_TRUE(result.failure());
  EXPECT_EQ(result.failure()->code, "RUN_VALUES_TOO_LARGE");
  EXPECT_EQ(result.failure()->operation_id, "d");  // the input (2 bytes) and three steps of 621 bytes fit in 2000
  EXPECT_EQ(result.failure()->witness, json({{"limit", 2000}}));

  // Runs again with input {"v": "<bytes x's>"}, so the input itself takes up part of the run's
  // allowance.
  const auto with_input = [&](std::size_t bytes) {
    return rig.runtime->run("me", *rig.version,
                            ProgramInvocation{json{{"v", std::string(bytes, 'x')}}, {}, "trace"});
  };
  EXPECT_THROW(with_input(1000), std::invalid_argument);  // past max_value_bytes with its quotes and key
  // A 900-character input passes the per-value check but leaves too little of the 2000 for the
  // steps, so the run fails on the run limit.
  EXPECT_EQ(with_input(900).failure()->code, "RUN_VALUES_TOO_LARGE");
}

// make builds a Rig with the given limits and drops it; the limits are checked during
// construction. The per-value limit must be above 0, no larger than the run limit, and no larger
// than kMaxValueBytesLimit. Both equal to kMaxValueBytesLimit is accepted.
TEST(ProgramValues, TheLimitsMustLeaveRoomForAValue) {
  const auto make = [](std::uint64_t value, std::uint64_t run) {
    Rig(R"(program({steps: [output(1)]});)", 0, [&](RuntimeConfig& config) {
      config.max_value_bytes = value;
      config.max_run_value_bytes = run;
    });
  };
  EXPECT_THROW(make(0, 100), std::invalid_argument);
  EXPECT_THROW(make(200, 100), std::invalid_argument);
  EXPECT_THROW(make(kMaxValueBytesLimit + 1, kMaxValueBytesLimit * 2), std::invalid_argument);
  EXPECT_NO_THROW(make(kMaxValueBytesLimit, kMaxValueBytesLimit));
}

// ProgramResult::create refuses content its own parser would refuse: both nesting past 512 levels
// and text that is not UTF-8 throw invalid_argument.
TEST(ProgramValues, ARecordItsParserWouldRefuseIsNeverMade) {
  json deep = json::array();
  // Starting from one empty array, 600 wraps nest it 601 deep.
  for (int i = 0; i < 600; ++i) deep = json::array({std::move(deep)});
  ProgramResultContent content;
  content.output = deep;
  try {
    ProgramResult::create(content);
    FAIL() << "a result nested 600 deep was made";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "program result cannot be written: text is nested deeper than 512 levels");
  }
  content.output = json("\xC3(");
  EXPECT_THROW(ProgramResult::create(content), std::invalid_argument);
}

}  // namespace
}  // namespace quillmar::program
