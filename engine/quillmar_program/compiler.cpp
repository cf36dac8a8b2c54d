/*
 * Turns a ProgramSource into a sealed ProgramBundle in phases. The phases are: the source check;
 * for JavaScript, running the script in a worker to produce the program document; then the
 * document shape, registry use, graphs, steps, and the budget when one is given. After each phase,
 * stop_on_errors throws ProgramCompileError if errors were found, so every later phase sees input
 * that passed the earlier ones. Warnings accumulate and are sealed into the bundle together with
 * the sorted graph definitions, the executables used, the weakest of their execution guarantees,
 * and the compiler configuration checked at construction.
 */
#include "quillmar_program/compiler.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <set>

#include "compile_context.hpp"
#include "javascript/sandbox.hpp"
#include "javascript/script_worker.hpp"
#include "quillmar_core/canonical.hpp"
#include "quillmar_core/graph/graph_compiler.hpp"
#include "quillmar_core/utf8.hpp"
#include "record_json.hpp"

namespace quillmar::program {

using detail::CompileContext;
using detail::Finding;

namespace {

std::string error_text(const std::vector<Diagnostic>& diagnostics) {
  std::string text = "Program compilation failed";
  // Each diagnostic goes on its own line, as code, then location, then message.
  for (const auto& d : diagnostics) text += "\n" + d.code + " " + d.location + ": " + d.message;
  return text;
}

}  // namespace

// Members are appended in a fixed order, so the canonical form and every bundle id depend on that
// order.
json compiler_limits_json(const ProgramCompilerConfig& c) {
  json limits = json::object();
  json_append_member(limits, "memory_bytes", c.max_memory_bytes);
  json_append_member(limits, "stack_bytes", c.max_stack_bytes);
  json_append_member(limits, "operations", c.max_operations);
  json_append_member(limits, "time_ms", c.max_time_ms);
  json_append_member(limits, "output_bytes", c.max_output_bytes);
  json_append_member(limits, "modules", c.max_modules);
  json_append_member(limits, "program_calls", c.max_program_calls);
  return limits;
}

namespace {

json compiler_json(const ProgramCompilerConfig& c) {
  json javascript = json::object();
  json_append_member(javascript, "engine", c.javascript_engine_version);
  json_append_member(javascript, "archive_digest", c.quickjs_archive_digest);
  json_append_member(javascript, "build_options", c.quickjs_build_options);
  json_append_member(javascript, "profile", c.javascript_profile);
  json out = json::object();
  json_append_member(out, "build_id", c.compiler_build_id);
  json_append_member(out, "limits", compiler_limits_json(c));
  json_append_member(out, "javascript", std::move(javascript));
  return out;
}

// Phase 1: what the source kind allows.
void check_source(CompileContext& ctx) {
  // Only JavaScript sources can carry imports or modules.
  if (ctx.source.kind() != SourceKind::JavaScript) return;
  const json& document = ctx.source.document();
  const std::size_t extra = json_member(document, "imports").size() + json_member(document, "modules").size();
  if (extra == 0) return;
  // This goes straight into errors rather than through report(), so it has no script line and does
  // not count toward the listing cap.
  ctx.errors.push_back(error_diagnostic("JS_IMPORT", detail::kPhaseSource, ctx.source.source_id(),
                                        ctx.source.source_id(),
                                        "a program is one script: modules and imports are not available",
                                        json{{"imports", json_member(document, "imports").size()},
                                             {"modules", json_member(document, "modules").size()}}));
}

// Phase 6: the steps against each other and the graphs; duplicate graph names from the script.
void check_steps(CompileContext& ctx, const std::vector<std::string>& duplicate_graphs) {
  // Duplicate graph names come from the script worker and are reported before the step findings.
  for (const auto& name : duplicate_graphs)
    ctx.report(detail::kPhaseSteps, Finding{"PROG_DUPLICATE_GRAPH", "$.graphs." + name,
                                            "two different graph builders are both named '" + name + "'",
                                            json(name)});
  const json& graphs = ctx.document["graphs"];
  for (auto& finding : detail::check_steps(ctx.document["steps"],
                                           [&](const std::string& name) { return graphs.contains(name); }))
    ctx.report(detail::kPhaseSteps, finding);
}

// Phase 7: a program whose shape cannot fit its budget.
void check_budget(CompileContext& ctx, const RunBudget& budget) {
  const json& steps = ctx.document["steps"];
  std::uint64_t runs = 0;
  // A bool adds 0 or 1. A limit of 0 disables its check. For example, 5 steps holding 3 runs,
  // against limits of 4 operations and 0 core steps, report only BUDGET_OPERATIONS.
  for (const auto& step : steps) runs += step["op"] == "run";
  if (budget.max_program_operations != 0 && steps.size() > budget.max_program_operations)
    ctx.report(detail::kPhaseBudget,
               Finding{"BUDGET_OPERATIONS", "$.steps",
                       "the program has " + std::to_string(steps.size()) + " operations; the budget allows " +
                           std::to_string(budget.max_program_operations),
                       json{{"operations", steps.size()}, {"limit", budget.max_program_operations}}});
  if (budget.max_core_steps != 0 && runs > budget.max_core_steps)
    ctx.report(detail::kPhaseBudget,
               Finding{"BUDGET_CORE_STEPS", "$.steps",
                       "the program runs " + std::to_string(runs) + " graphs, each needing a core step; the budget "
                       "allows " + std::to_string(budget.max_core_steps),
                       json{{"runs", runs}, {"limit", budget.max_core_steps}}});
}

void add_used(const RegistrySnapshot& registry, ExecutableKind kind, const std::string& name,
              std::set<std::pair<int, std::string>>& seen, std::vector<const ExecutableManifest*>& used) {
  // Names the snapshot does not hold, such as intrinsics, add nothing. The pair of kind and name
  // keeps each manifest once, however many graphs use it.
  const ExecutableManifest* manifest = registry.find(kind, name);
  if (manifest && seen.emplace(static_cast<int>(kind), name).second) used.push_back(manifest);
}

// What a graph and the graphs nested in its subgraph nodes use of the registry.
void add_graph_used(const RegistrySnapshot& registry, const graph::CompiledGraph& compiled,
                    std::set<std::pair<int, std::string>>& seen, std::vector<const ExecutableManifest*>& used) {
  // Nested subgraph definitions are compiled again here so that what they use is counted too.
  for (const auto& node : compiled.nodes) {
    add_used(registry, ExecutableKind::Node, node.type, seen, used);
    const json& nested = json_member(node.config, "definition");
    if (node.type == "subgraph" && nested.is_object())
      add_graph_used(registry, graph::GraphCompiler::compile(nested, graph::NodeContext{}), seen, used);
  }
  for (const auto& channel : compiled.channels) add_used(registry, ExecutableKind::Reducer, channel.reducer, seen, used);
  for (const auto& edge : compiled.edges)
    if (edge.kind == graph::EdgeSpec::Kind::Conditional)
      add_used(registry, ExecutableKind::Condition, edge.condition, seen, used);
}

}  // namespace

ProgramCompileError::ProgramCompileError(std::vector<Diagnostic> diagnostics)
    : std::runtime_error(error_text(diagnostics)), diagnostics_(std::move(diagnostics)) {}

// Only the build id and the JavaScript constants are set, and the constructor requires those
// constants to be unchanged. All other fields keep their defaults.
ProgramCompilerConfig default_compiler_config(std::string compiler_build_id) {
  ProgramCompilerConfig config;
  config.compiler_build_id = std::move(compiler_build_id);
  config.javascript_engine_version = ProgramSource::JAVASCRIPT_ENGINE_VERSION;
  config.quickjs_archive_digest = ProgramSource::JAVASCRIPT_QUICKJS_ARCHIVE_DIGEST;
  config.quickjs_build_options = ProgramSource::JAVASCRIPT_QUICKJS_BUILD_OPTIONS;
  config.javascript_profile = ProgramSource::JAVASCRIPT_PROFILE;
  return config;
}

ProgramCompiler::ProgramCompiler(RegistrySnapshot registry, ProgramCompilerConfig config)
    : registry_(std::move(registry)), config_(std::move(config)) {
  const auto require = [](bool ok, const char* what) {
    if (!ok) throw std::invalid_argument(std::string("program compiler: ") + what);
  };
  // Zero is refused for each of these limits.
  require(config_.max_memory_bytes > 0 && config_.max_stack_bytes > 0 && config_.max_operations > 0 &&
              config_.max_time_ms > 0 && config_.max_output_bytes > 0,
          "every limit must be greater than zero");
  // The script's stack limit may take at most half of the script thread's stack.
  require(config_.max_stack_bytes <= javascript::kScriptThreadStack / 2,
          "the script stack limit must leave room on the script thread");
  // A configuration cannot claim another engine, archive, build options or profile, because each
  // bundle records these values.
  require(config_.javascript_engine_version == ProgramSource::JAVASCRIPT_ENGINE_VERSION &&
              config_.quickjs_archive_digest == ProgramSource::JAVASCRIPT_QUICKJS_ARCHIVE_DIGEST &&
              config_.quickjs_build_options == ProgramSource::JAVASCRIPT_QUICKJS_BUILD_OPTIONS &&
              config_.javascript_profile == ProgramSource::JAVASCRIPT_PROFILE,
          "the JavaScript engine, archive, build options and profile must be this build's");
  require(invalid_utf8_offset(config_.compiler_build_id) == std::string::npos,
          "the compiler build id must be valid UTF-8 (every bundle records it)");
  require(config_.max_modules == 1, "a program is one script: max_modules must be 1");
  require(config_.max_program_calls == 1, "a script defines one program: max_program_calls must be 1");
}

ProgramBundle ProgramCompiler::compile(const ProgramSource& source) const { return compile_with(source, nullptr); }

ProgramBundle ProgramCompiler::compile(const ProgramSource& source, const RunBudget& budget) const {
  return compile_with(source, &budget);
}

ProgramBundle ProgramCompiler::compile_with(const ProgramSource& source, const RunBudget* budget) const {
  CompileContext ctx(source, registry_);
  check_source(ctx);
  // Source errors stop the compile before any script runs.
  ctx.stop_on_errors();

  std::vector<std::string> duplicate_graphs;
  if (source.kind() == SourceKind::JavaScript) {
    // The deadline is fixed before the worker is started.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(config_.max_time_ms);
    const javascript::ScriptLimits limits{config_.max_memory_bytes, config_.max_stack_bytes, config_.max_operations,
                                          config_.max_time_ms,      deadline,                config_.max_output_bytes};
    const std::string& text = json_member(source.document(), "text").get_ref<const std::string&>();
    javascript::ScriptResult script =
        javascript::run_in_script_worker(source.source_id(), text, limits, config_.owner_scope, blocking_section_);
    // ctx.errors is empty at this point, so the script's diagnostics become the whole error list.
    // They include warnings, which stop_on_errors throws along with errors when there are any
    // errors.
    ctx.errors = std::move(script.diagnostics);
    ctx.stop_on_errors();
    ctx.document = std::move(script.document);
    ctx.sites = std::move(script.sites);
    duplicate_graphs = std::move(script.duplicate_graphs);
  } else {
    // For a source that is not JavaScript, the document is taken as it is, and no script lines are
    // known.
    ctx.document = source.document();
  }

  for (const auto& finding : detail::check_document_shape(ctx.document)) ctx.report(detail::kPhaseDocument, finding);
  ctx.stop_on_errors();
  detail::check_registry_use(ctx);
  ctx.stop_on_errors();
  detail::check_graphs(ctx);
  ctx.stop_on_errors();
  check_steps(ctx, duplicate_graphs);
  ctx.stop_on_errors();
  // The budget phase runs only when the caller passed a budget.
  if (budget) check_budget(ctx, *budget);
  ctx.stop_on_errors();

  // Phase 8: the sealed record.
  json definitions = json::array();
  std::set<std::pair<int, std::string>> seen;
  std::vector<const ExecutableManifest*> used;
  // The guarantee starts at Strict and is raised with std::max by each manifest used. Because a
  // larger value promises less, the bundle records the weakest guarantee among the executables it
  // uses.
  ExecutionGuarantee guarantee = ExecutionGuarantee::Strict;
  std::vector<std::string> graph_names;
  for (const auto& [name, raw] : ctx.document["graphs"].items()) graph_names.push_back(name);
  // Sorting the names makes the sealed order, and so the bundle id, independent of the document's
  // member order.
  std::sort(graph_names.begin(), graph_names.end());
  for (const auto& name : graph_names) {
    const json& raw = ctx.document["graphs"][name];
    // The upgraded form is what is sealed and hashed, and ProgramBundle refuses any definition
    // that is not in this form.
    json strict = graph::GraphCompiler::upgrade_to_latest(raw);
    add_graph_used(registry_, graph::GraphCompiler::compile(strict, graph::NodeContext{}), seen, used);
    json sealed = json::object();
    json_append_member(sealed, "name", name);
    json_append_member(sealed, "definition_hash", canonical_digest(strict));
    json_append_member(sealed, "definition", std::move(strict));
    definitions.push_back(std::move(sealed));
  }
  // Executables are sorted by kind, then by name, so their order does not depend on the order
  // graphs were scanned.
  std::sort(used.begin(), used.end(), [](const ExecutableManifest* a, const ExecutableManifest* b) {
    return a->kind != b->kind ? a->kind < b->kind : a->name < b->name;
  });
  json executables = json::array();
  for (const ExecutableManifest* manifest : used) {
    executables.push_back(identity_json(manifest->identity()));
    guarantee = std::max(guarantee, manifest->execution_guarantee);
  }
  json diagnostics = json::array();
  for (const auto& warning : ctx.bundle_warnings()) diagnostics.push_back(diagnostic_json(warning));

  json record = json::object();
  json_append_member(record, "type", "quillmar.program.bundle");
  json_append_member(record, "source_kind", std::string(source_kind_name(source.kind())));
  json_append_member(record, "source_id", source.source_id());
  json_append_member(record, "source_hash", source.source_hash());
  json_append_member(record, "name", ctx.document["name"]);
  json_append_member(record, "program_schema_version", kProgramSchemaVersion);
  json_append_member(record, "registry_fingerprint", registry_.fingerprint());
  json_append_member(record, "compiler", compiler_json(config_));
  json_append_member(record, "executables", std::move(executables));
  // The steps are moved out of the document, which is not read again afterwards.
  json_append_member(record, "steps", std::move(ctx.document["steps"]));
  json_append_member(record, "sealed_core_definitions", std::move(definitions));
  json_append_member(record, "execution_guarantee", std::string(guarantee_name(guarantee)));
  json_append_member(record, "diagnostics", std::move(diagnostics));
  try {
    // Sealing runs the full ProgramBundle check. If that check throws std::invalid_argument, the
    // error is reported as SEAL_UNREADABLE in the seal phase, with the message as text and no
    // witness.
    return ProgramBundle::seal(std::move(record));
  } catch (const std::invalid_argument& e) {
    // A bundle its own parser would refuse (its warnings can repeat long names many times over).
    throw ProgramCompileError({error_diagnostic("SEAL_UNREADABLE", detail::kPhaseSeal, source.source_id(),
                                                source.source_id(), e.what(), json())});
  }
}

}  // namespace quillmar::program
