#pragma once
// Plain values of durable programs: kinds, guarantees, statuses, budgets, usage, executables,
// sealed definitions, compiler diagnostics and run failures.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar_core/json.hpp"

namespace quillmar::program {

enum class SourceKind : std::int32_t { CanonicalJson = 0, CppBuilder = 1, JavaScript = 2 };

// Ordered from strongest to weakest: a larger value promises less on replay.
enum class ExecutionGuarantee : std::uint8_t { Strict = 0, Recorded = 1, Unmanaged = 2 };

enum class ProgramTerminalStatus : std::uint8_t {
  Completed = 0,
  Interrupted = 1,
  Cancelled = 2,
  BudgetExhausted = 3,
  TimedOut = 4,
  Failed = 5,
  AmbiguousEffect = 6,
  CheckpointIncompatible = 7,
};

enum class ExecutableKind : std::int32_t { Node = 0, Reducer = 1, Condition = 2 };

// Text forms used in canonical records ("javascript", "unmanaged", "budget_exhausted", "node", ...).
std::string_view source_kind_name(SourceKind kind);
std::string_view guarantee_name(ExecutionGuarantee guarantee);
std::string_view status_name(ProgramTerminalStatus status);
std::string_view executable_kind_name(ExecutableKind kind);
// The reverse; std::invalid_argument for an unknown text.
SourceKind source_kind_from_name(std::string_view name);
ExecutionGuarantee guarantee_from_name(std::string_view name);
ProgramTerminalStatus status_from_name(std::string_view name);
ExecutableKind executable_kind_from_name(std::string_view name);

// Zero in a field means "not set" (see docs/programs.md for how a run reads it).
struct RunBudget {
  std::uint64_t wall_time_ms = 0;
  std::uint64_t model_tokens = 0;
  std::uint64_t monetary_microunits = 0;
  std::uint32_t max_concurrency = 0;
  std::uint64_t max_program_operations = 0;
  std::uint64_t max_core_steps = 0;
  std::uint64_t max_dynamic_compiles = 0;
  std::uint32_t max_child_depth = 0;
  std::uint64_t max_total_children = 0;
};

struct ProgramUsage {
  std::uint64_t wall_time_ms = 0;
  std::uint64_t model_tokens = 0;
  std::uint64_t monetary_microunits = 0;
  std::uint64_t program_operations = 0;
  std::uint64_t core_steps = 0;
  std::uint32_t peak_concurrency = 0;
};

json budget_json(const RunBudget& budget);
RunBudget budget_from_json(const json& value);  // std::invalid_argument for a malformed value
json usage_json(const ProgramUsage& usage);
ProgramUsage usage_from_json(const json& value);

struct ExecutableIdentity {
  ExecutableKind kind = ExecutableKind::Node;
  std::string name;
  std::string semantic_version;
  std::string implementation_digest;

  bool operator==(const ExecutableIdentity&) const = default;
};

json identity_json(const ExecutableIdentity& identity);
ExecutableIdentity identity_from_json(const json& value);

struct ExecutableManifest {
  ExecutableKind kind = ExecutableKind::Node;
  std::string name;
  std::string semantic_version;
  std::string implementation_digest;
  std::string origin;
  std::vector<std::string> required_capabilities;
  std::vector<std::string> declared_effects;
  ExecutionGuarantee execution_guarantee = ExecutionGuarantee::Strict;

  ExecutableIdentity identity() const { return {kind, name, semantic_version, implementation_digest}; }
};

// A graph definition in strict form with the digest of its canonical text.
struct SealedCoreDefinition {
  std::string name;
  std::string definition_hash;
  json definition;
};

struct SourceSpan {
  std::uint32_t line = 0;  // 1-based
  std::uint32_t column = 0;
};

struct RelatedLocation {
  std::string location;
  std::string message;
};

inline constexpr std::uint8_t kSeverityError = 0;
inline constexpr std::uint8_t kSeverityWarning = 1;

// One finding of the program compiler. `location` is "<source_id>:<line>" for a place in a script,
// "<source_id>#<path>" for a place in a document, or "<source_id>".
struct Diagnostic {
  std::uint8_t severity = kSeverityError;
  std::string code;
  std::uint8_t phase = 0;  // 1 source ... 8 seal
  std::string source_id;
  std::string location;
  std::optional<SourceSpan> span;
  std::string message;
  json witness;
  std::vector<RelatedLocation> related;
};

json diagnostic_json(const Diagnostic& diagnostic);
Diagnostic diagnostic_from_json(const json& value);

struct ProgramFailure {
  std::string code;
  std::string message;
  std::string operation_id;
  std::string core_node;
  std::uint32_t attempts = 0;
  json witness;
};

json failure_json(const ProgramFailure& failure);
ProgramFailure failure_from_json(const json& value);

}  // namespace quillmar::program
