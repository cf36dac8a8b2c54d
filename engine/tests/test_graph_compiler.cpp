// Definition language: legacy upgrade, shape errors, diagnostics and the schema.
#include <gtest/gtest.h>

#include "graph_test_support.hpp"
#include "quillmar_core/graph/graph_compiler.hpp"
#include "quillmar_core/graph/graph_validator.hpp"

using namespace quillmar;
using namespace quillmar::graph;
using namespace quillmar::graph::testing;

namespace {

// Builds a valid latest-form definition and registers the fn node type first, since compile needs
// it. Node a routes through route_channel: x goes to b and y ends. The diagnostics cases patch
// over this base.
json strict_definition() {
  register_fn_type();
  return json::parse(R"({
    "topology_version": 1, "name": "g",
    "channels": {"messages": {"reducer": "append"}, "route": {"reducer": "overwrite", "default": null}},
    "nodes": {"a": {"type": "fn"}, "b": {"type": "fn"}},
    "edges": [{"from": "__start__", "to": "a"},
              {"from": "a", "condition": "route_channel", "routes": {"x": "b", "y": "__end__"}},
              {"from": "b", "to": "__end__"}],
    "interrupt_before": [], "interrupt_after": [], "retry_policy": {"max_retries": 0}})");
}

}  // namespace

TEST(GraphUpgrade, LegacyFormsBecomeStrictAndUnknownFieldsAreKept) {
  const json legacy = json::parse(R"({
    "name": "old",
    "channels": {"messages": "append", "route": {"reducer": "overwrite", "colour": "red"}},
    "nodes": [{"name": "a", "type": "fn", "colour": 1}, {"name": "b", "type": "fn"}],
    "edges": [["a", "b"]],
    "conditional_edges": [{"source": "b", "condition": "route_channel", "mapping": {"x": "a"}}],
    "entry_point": "a", "finish_point": "b", "owner": "team"})");
  // Expected changes in the upgrade: a string channel becomes a reducer object, and the node list
  // becomes a map keyed by name. Pair and conditional edges become from/to and condition/routes.
  // entry_point and finish_point become edges from __start__ and to __end__, in that order around
  // the others. Empty interrupt lists are added, and unknown fields are kept under an
  // "x-upgraded-" prefix.
  const json strict = GraphCompiler::upgrade_to_latest(legacy);
  const json expected = json::parse(R"({
    "topology_version": 1, "name": "old",
    "channels": {"messages": {"reducer": "append"}, "route": {"reducer": "overwrite", "x-upgraded-colour": "red"}},
    "nodes": {"a": {"type": "fn", "x-upgraded-colour": 1}, "b": {"type": "fn"}},
    "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "b"},
              {"from": "b", "condition": "route_channel", "routes": {"x": "a"}}, {"from": "b", "to": "__end__"}],
    "interrupt_before": [], "interrupt_after": [], "x-upgraded-owner": "team"})");
  EXPECT_EQ(strict, expected);
  // Upgrading is idempotent. A definition already in latest form comes back unchanged, including
  // the richer strict_definition().
  EXPECT_EQ(GraphCompiler::upgrade_to_latest(strict), strict);
  EXPECT_EQ(GraphCompiler::upgrade_to_latest(strict_definition()), strict_definition());
  // A node given only as a type string expands to an object with that type.
  EXPECT_EQ(GraphCompiler::upgrade_to_latest(json::parse(R"({"nodes": {"a": "fn"}})"))["nodes"]["a"],
            json::parse(R"({"type": "fn"})"));
}

TEST(GraphCompile, ShapeErrorsThrow) {
  // In order, these are rejected: not an object, topology_version 2, a node list under version 1,
  // a non-string type, a name with the reserved "__" prefix, an edge without a target, and a
  // string max_retries.
  const char* bad[] = {
      R"([1, 2])",
      R"({"topology_version": 2, "nodes": {}})",
      R"({"topology_version": 1, "nodes": []})",
      R"({"topology_version": 1, "nodes": {"a": {"type": 3}}})",
      R"({"topology_version": 1, "nodes": {"__x": {"type": "fn"}}})",
      R"({"topology_version": 1, "nodes": {"a": {"type": "fn"}}, "edges": [{"from": "a"}]})",
      R"({"topology_version": 1, "nodes": {"a": {"type": "fn", "retry_policy": {"max_retries": "3"}}}})",
  };
  // Compiled with an empty context. Each text must throw runtime_error and is printed if it does
  // not.
  for (const char* text : bad) EXPECT_THROW(GraphCompiler::compile(json::parse(text), {}), std::runtime_error) << text;
}

struct DiagnosticCase {
  const char* definition_patch;  // merged over strict_definition()
  const char* code;
  const char* severity;
  // Expected location in the definition, written from "$" with dotted keys and [index].
  const char* path;
};

class GraphDiagnostics : public ::testing::TestWithParam<DiagnosticCase> {};

TEST_P(GraphDiagnostics, ReportsCodeSeverityAndPath) {
  json definition = strict_definition();
  // A merge patch merges objects but replaces arrays whole. That is why every edges patch repeats
  // the full edge list, including the edge from __start__.
  definition.merge_patch(json::parse(GetParam().definition_patch));
  const ValidationReport report = GraphValidator::validate(GraphCompiler::compile(definition, {}));
  bool found = false;
  for (const auto& d : report.diagnostics) {
    // Only diagnostics matching both code and path are checked, and others in the report are
    // ignored. Each match must have the expected severity, a message and a non-null witness.
    if (d.code != GetParam().code || d.path != GetParam().path) continue;
    found = true;
    EXPECT_EQ(d.severity, GetParam().severity);
    EXPECT_FALSE(d.message.empty());
    EXPECT_FALSE(d.witness.is_null());
  }
  EXPECT_TRUE(found) << report.summary();
}

INSTANTIATE_TEST_SUITE_P(
    Catalogue, GraphDiagnostics,
    ::testing::Values(
        DiagnosticCase{R"({"edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "zz"}]})", "E3", "error",
                       "$.edges[1].to"},
        DiagnosticCase{R"({"interrupt_before": ["zz"]})", "E3", "error", "$.interrupt_before[0]"},
        DiagnosticCase{R"({"nodes": {"b": {"type": "no_such_type"}}})", "E4", "error", "$.nodes.b.type"},
        DiagnosticCase{R"({"channels": {"route": {"reducer": "no_such_reducer"}}})", "E5", "error",
                       "$.channels.route.reducer"},
        DiagnosticCase{R"({"edges": [{"from": "__start__", "to": "a"},
                          {"from": "a", "condition": "no_such_condition", "routes": {"x": "b"}}]})",
                       "E6", "error", "$.edges[1].condition"},
        DiagnosticCase{R"({"edges": [{"from": "__start__", "to": "a"},
                          {"from": "a", "condition": "route_channel", "routes": {"x": "zz"}}]})",
                       "E7", "error", "$.edges[1].routes.x"},
        DiagnosticCase{R"({"nodes": {"c": {"type": "fn"}}})", "E8", "warning", "$.nodes.c"},
        DiagnosticCase{R"({"edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "b"},
                          {"from": "b", "to": "a"}]})", "E9", "warning", "$.nodes.a"},
        DiagnosticCase{R"({"nodes": {"c": {"type": "fn"}, "j": {"type": "fn"}},
                          "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "__end__"},
                          {"from": ["a", "c"], "to": "j"}, {"from": "j", "to": "__end__"}]})",
                       "E10", "warning", "$.edges[2]"},
        DiagnosticCase{R"({"edges": [{"from": "a", "to": "b"}]})", "E11", "error", "$.edges"}),
    [](const ::testing::TestParamInfo<DiagnosticCase>& info) {
      // Names each case by code and position, for example "E3_0".
      return std::string(info.param.code) + "_" + std::to_string(info.index);
    });

TEST(GraphCompile, EngineCompileListsErrorsButNotWarnings) {
  json with_error = strict_definition();
  // strict_definition() has three edges, so the added one is index 3. That is why the message must
  // contain "$.edges[3].to".
  with_error["edges"].push_back({{"from", "a"}, {"to", "nowhere"}});
  with_error["nodes"]["b"]["type"] = "missing_type";
  try {
    GraphEngine::compile(with_error, {});
    FAIL() << "compile accepted a definition with errors";
  } catch (const std::runtime_error& e) {
    const std::string message = e.what();
    // The message lists each error as its code, a space and its path.
    EXPECT_NE(message.find("E3 $.edges[3].to"), std::string::npos) << message;
    EXPECT_NE(message.find("E4 $.nodes.b.type"), std::string::npos) << message;
  }
  json with_warning = strict_definition();
  // A node with no edges is only a warning, per the E8 case, so compile must accept the
  // definition.
  with_warning["nodes"]["unused"] = fn_node();
  EXPECT_NO_THROW(GraphEngine::compile(with_warning, {}));
}

TEST(GraphSchema, NodeTypeEnumListsRegisteredTypes) {
  register_fn_type();
  // The exported schema's node type enum must include the registered fn type and the built-in
  // types listed below.
  const json schema = NodeFactory::instance().export_schema();
  EXPECT_EQ(schema["$schema"], "https://json-schema.org/draft/2020-12/schema");
  const json& types = schema["$defs"]["node"]["properties"]["type"]["enum"];
  for (const char* type : {"fn", "llm_call", "tool_dispatch", "intent_classifier", "subgraph"})
    EXPECT_NE(std::find(types.begin(), types.end(), type), types.end()) << type;
  // Only these three top-level keys are required.
  EXPECT_EQ(schema["required"], json::parse(R"(["topology_version", "nodes", "edges"])"));
}
