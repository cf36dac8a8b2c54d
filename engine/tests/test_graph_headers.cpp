// Every public graph header compiles on its own and records keep their declared defaults.
#include "quillmar_core/contextual_tool.hpp"
#include "quillmar_core/graph/checkpoint.hpp"
#include "quillmar_core/graph/checkpoint_store.hpp"
#include "quillmar_core/graph/condition_registry.hpp"
#include "quillmar_core/graph/graph_compiler.hpp"
#include "quillmar_core/graph/graph_engine.hpp"
#include "quillmar_core/graph/graph_validator.hpp"
#include "quillmar_core/graph/in_memory_checkpoint_store.hpp"
#include "quillmar_core/graph/messages.hpp"
#include "quillmar_core/graph/node_execution_error.hpp"
#include "quillmar_core/graph/node_factory.hpp"
#include "quillmar_core/graph/node_interrupt.hpp"
#include "quillmar_core/graph/reducer_registry.hpp"
#include "quillmar_core/tool_execution_policy.hpp"
#include "quillmar_core/tool_gate.hpp"

#include <gtest/gtest.h>

using namespace quillmar;
using namespace quillmar::graph;

// Pins the member defaults of Checkpoint, RunConfig and ToolExecutionPolicy, so a changed
// initializer fails here. schema_version 4 is also what the run tests expect on written
// checkpoints. max_steps 50 matches the default the run tests' Harness passes to every run.
TEST(GraphRecords, DefaultsAsDeclared) {
  Checkpoint cp;
  EXPECT_EQ(cp.interrupt_phase, CheckpointPhase::Completed);
  EXPECT_EQ(cp.schema_version, 4u);
  EXPECT_TRUE(cp.channel_values.is_null());
  RunConfig config;
  EXPECT_EQ(config.max_steps, 50);
  EXPECT_EQ(config.stream_mode, StreamMode::ALL);
  ToolExecutionPolicy policy;
  EXPECT_EQ(policy.concurrency, ToolConcurrency::KeyedExclusive);
  EXPECT_EQ(policy.origin, "host-default");
  EXPECT_EQ(policy.queue_timeout_ms, 60000u);
}
