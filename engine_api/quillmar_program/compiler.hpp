#pragma once
// Compiles a program source against a registry snapshot into a sealed bundle.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quillmar_core/json.hpp"
#include "quillmar_program/bundle.hpp"
#include "quillmar_program/registry.hpp"
#include "quillmar_program/source.hpp"
#include "quillmar_program/values.hpp"

namespace quillmar::program {

struct ProgramCompilerConfig {
  std::string compiler_build_id;
  std::uint64_t max_memory_bytes = 32u << 20;     // the script's heap
  std::uint64_t max_stack_bytes = 512u << 10;     // the script's call stack
  std::uint64_t max_operations = 1000000;         // calls, backward jumps and regular-expression steps
  std::uint64_t max_time_ms = 60000;              // the script's run time
  std::uint64_t max_output_bytes = 16u << 20;     // the canonical program document
  std::string javascript_engine_version;          // must be ProgramSource::JAVASCRIPT_ENGINE_VERSION
  std::string quickjs_archive_digest;             // ... JAVASCRIPT_QUICKJS_ARCHIVE_DIGEST
  std::string quickjs_build_options;              // ... JAVASCRIPT_QUICKJS_BUILD_OPTIONS
  std::string javascript_profile;                 // ... JAVASCRIPT_PROFILE
  std::uint32_t max_modules = 1;                  // modules per source: the root script only
  std::uint32_t max_program_calls = 1;            // program() calls per script
  // Whose share of the JavaScript worker processes the compiles take (set_script_worker_limit): the
  // owner scope of the host that compiles. Compilers of no owner ("") share one share.
  std::string owner_scope;
};

// The configuration with this build's JavaScript constants and default limits.
ProgramCompilerConfig default_compiler_config(std::string compiler_build_id);
// {"memory_bytes", "stack_bytes", "operations", "time_ms", "output_bytes", "modules", "program_calls"}.
json compiler_limits_json(const ProgramCompilerConfig& config);

class ProgramCompileError : public std::runtime_error {
 public:
  explicit ProgramCompileError(std::vector<Diagnostic> diagnostics);
  // Errors first met, in phase order; warnings of the phases that ran come after them.
  const std::vector<Diagnostic>& diagnostics() const noexcept { return diagnostics_; }

 private:
  std::vector<Diagnostic> diagnostics_;
};

// Runs the wait for the script's worker process; a host that must let other work run meanwhile (a
// language runtime's global lock) releases it around `wait`.
using BlockingSection = std::function<void(const std::function<void()>& wait)>;

// Const and safe to use from several threads at once.
class ProgramCompiler {
 public:
  // std::invalid_argument for a zero limit, for JavaScript constants other than this build's, and
  // for max_modules or max_program_calls other than 1.
  ProgramCompiler(RegistrySnapshot registry, ProgramCompilerConfig config);

  ProgramBundle compile(const ProgramSource& source) const;
  // Also checks the program's shape against the budget (BUDGET_* diagnostics).
  ProgramBundle compile(const ProgramSource& source, const RunBudget& budget) const;

  void set_blocking_section(BlockingSection section) { blocking_section_ = std::move(section); }

  const RegistrySnapshot& registry() const { return registry_; }
  const ProgramCompilerConfig& config() const { return config_; }

 private:
  ProgramBundle compile_with(const ProgramSource& source, const RunBudget* budget) const;
  RegistrySnapshot registry_;
  ProgramCompilerConfig config_;
  BlockingSection blocking_section_;
};

// JavaScript sources are compiled in worker processes, which the compilers of the process keep for
// the next compile a while. Ends them all, those compiling too (their compiles throw), and refuses to
// start more: for the process's exit.
void end_script_workers();

// How many workers the compiles of the process may hold at once (by default twice the machine's
// threads, between 8 and 64), shared by owner: each owner's share is the limit divided among the
// owners with compiles running or waiting, at least one; an owner below its share gets a worker even
// when the others hold every place (the pool then grows, up to twice the limit). A compile that finds
// no place waits for one, in order, until its time limit, then throws.
void set_script_worker_limit(std::size_t workers);

// The authoring vocabulary this build installs, as JSON.
json javascript_authoring_capability_manifest();

}  // namespace quillmar::program
