// What javascript_authoring_capability_manifest() reports: the vocabulary the prelude installs.
#include "javascript/sandbox.hpp"
#include "quillmar_program/bundle.hpp"
#include "quillmar_program/compiler.hpp"

namespace quillmar::program {
namespace {

// One manifest row: an object with the string members name, signature and emits, describing one
// name the prelude installs and the shape it produces.
json entry(const char* name, const char* signature, const char* emits) {
  json out = json::object();
  json_append_member(out, "name", name);
  json_append_member(out, "signature", signature);
  json_append_member(out, "emits", emits);
  return out;
}

}  // namespace

json javascript_authoring_capability_manifest() {
  // The limits reported are those of the default configuration built here from an empty argument,
  // not those of any one compilation.
  const ProgramCompilerConfig config = default_compiler_config("");
  json engine = json::object();
  // The engine block names the QuickJS build and the prelude digest, so manifests can be told
  // apart by the engine and prelude they describe.
  json_append_member(engine, "name", "quickjs-ng");
  json_append_member(engine, "version", ProgramSource::JAVASCRIPT_ENGINE_VERSION);
  json_append_member(engine, "archive_digest", ProgramSource::JAVASCRIPT_QUICKJS_ARCHIVE_DIGEST);
  json_append_member(engine, "build_options", ProgramSource::JAVASCRIPT_QUICKJS_BUILD_OPTIONS);
  json_append_member(engine, "prelude_digest", javascript::authoring_prelude_digest());

  json globals = json::array({
      entry("START", "START", "\"__start__\""),
      entry("END", "END", "\"__end__\""),
      entry("graph", "graph(name)", "a graph builder of {topology_version: 1, name, channels, nodes, edges, "
                                    "interrupt_before, interrupt_after, retry_policy}"),
      entry("run", "run(graph, input = {}, {id, maxSteps})",
            "{op: \"run\", id: id ?? \"run-<k>\", graph, input, max_steps?}"),
      entry("interrupt", "interrupt(id, prompt = null)", "{op: \"interrupt\", id, prompt}"),
      entry("output", "output(value)", "{op: \"output\", id: \"output\", value}"),
      entry("ref", "ref(pointer)", "{$ref: pointer}"),
      entry("program", "program({name, steps})",
            "{program_schema_version: 4, name: name ?? source_id, graphs: the graphs the steps run, steps}"),
  });
  // Rows for the methods of the builder that graph(name) returns; each emits text says which
  // member of that graph the method fills.
  json builder = json::array({
      entry("channel", "channel(name, {reducer = \"overwrite\", default})", "channels[name] = {reducer, default?}"),
      entry("node", "node(name, type, config = {}, {retry})", "nodes[name] = {type, config, retry_policy?}"),
      entry("edge", "edge(from, to)", "{from, to}; an array `from` is a barrier"),
      entry("branch", "branch(from, condition, routes, {channel})", "{from, condition, routes, channel?}"),
      entry("interruptBefore", "interruptBefore(...nodes)", "interrupt_before += nodes"),
      entry("interruptAfter", "interruptAfter(...nodes)", "interrupt_after += nodes"),
      entry("retry", "retry(policy)", "retry_policy = policy"),
  });
  // Rows for the sandbox settings. A module loader that refuses every import and reports JS_IMPORT
  // stands behind modules false. The clock fixed at 0 and local time in UTC match qjs_clock.c.
  json sandbox = json::object();
  json_append_member(sandbox, "modules", false);
  json_append_member(sandbox, "io", false);
  json_append_member(sandbox, "date_now_ms", 0);
  json_append_member(sandbox, "random", "fixed-seed");
  json_append_member(sandbox, "timezone", "UTC");

  json out = json::object();
  // topology_version 1 matches the graph() row. program_schema_version comes from
  // kProgramSchemaVersion, which the program() row states as 4.
  json_append_member(out, "schema", 1);
  json_append_member(out, "profile", ProgramSource::JAVASCRIPT_PROFILE);
  json_append_member(out, "program_schema_version", kProgramSchemaVersion);
  json_append_member(out, "topology_version", 1);
  json_append_member(out, "engine", std::move(engine));
  json_append_member(out, "limits", compiler_limits_json(config));
  json_append_member(out, "globals", std::move(globals));
  json_append_member(out, "graph_builder", std::move(builder));
  // The reducer and condition names listed for channels and branches.
  json_append_member(out, "intrinsics", json{{"reducers", {"append", "overwrite"}},
                                             {"conditions", {"has_tool_calls", "route_channel"}}});
  json_append_member(out, "sandbox", std::move(sandbox));
  return out;
}

}  // namespace quillmar::program
