/*
 * Maps the program enums to and from fixed names, and turns budgets, usage, executable identities,
 * diagnostics and failures into JSON objects and back. An enum's name is the table entry at its
 * underlying value, so each table's order must follow its enum's value order. Each writer appends
 * members in a fixed order, and the matching reader names the same members through expect_members.
 * Integer fields narrower than 64 bits are read with an explicit upper bound before being cast
 * down.
 */
#include "quillmar_program/values.hpp"

#include <array>
#include <stdexcept>
#include <utility>

#include "record_json.hpp"

namespace quillmar::program {
namespace {

// The enum's underlying value is used as the index. A value past the table, such as one cast from
// 3 against a three-entry table, throws invalid_argument and is never read out of range.
template <typename E, std::size_t N>
std::string_view name_of(const std::array<std::string_view, N>& names, E value) {
  const auto i = static_cast<std::size_t>(value);
  if (i >= N) throw std::invalid_argument("value out of range");
  return names[i];
}

// A linear, exact, case-sensitive match; the index of the first equal entry becomes the enum
// value. An unmatched name throws with `what` in the message, for example "unknown source kind
// 'json'".
template <typename E, std::size_t N>
E value_of(const std::array<std::string_view, N>& names, std::string_view name, const char* what) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == name) return static_cast<E>(i);
  throw std::invalid_argument(std::string("unknown ") + what + " '" + std::string(name) + "'");
}

// The position is the mapping: "javascript" at index 2 pairs with the SourceKind value 2.
constexpr std::array<std::string_view, 3> kSourceKinds{"canonical_json", "cpp_builder", "javascript"};
constexpr std::array<std::string_view, 3> kGuarantees{"strict", "recorded", "unmanaged"};
// Eight names, so ProgramTerminalStatus values 0 through 7 are the only ones that name_of accepts.
constexpr std::array<std::string_view, 8> kStatuses{"completed",        "interrupted", "cancelled",
                                                    "budget_exhausted", "timed_out",   "failed",
                                                    "ambiguous_effect", "checkpoint_incompatible"};
constexpr std::array<std::string_view, 3> kExecutableKinds{"node", "reducer", "condition"};

}  // namespace

std::string_view source_kind_name(SourceKind kind) { return name_of(kSourceKinds, kind); }
std::string_view guarantee_name(ExecutionGuarantee guarantee) { return name_of(kGuarantees, guarantee); }
std::string_view status_name(ProgramTerminalStatus status) { return name_of(kStatuses, status); }
std::string_view executable_kind_name(ExecutableKind kind) { return name_of(kExecutableKinds, kind); }

SourceKind source_kind_from_name(std::string_view name) {
  return value_of<SourceKind>(kSourceKinds, name, "source kind");
}
ExecutionGuarantee guarantee_from_name(std::string_view name) {
  return value_of<ExecutionGuarantee>(kGuarantees, name, "execution guarantee");
}
ProgramTerminalStatus status_from_name(std::string_view name) {
  return value_of<ProgramTerminalStatus>(kStatuses, name, "program status");
}
ExecutableKind executable_kind_from_name(std::string_view name) {
  return value_of<ExecutableKind>(kExecutableKinds, name, "executable kind");
}

// All nine fields are written even when zero, so a budget always round-trips through
// budget_from_json with no member missing.
json budget_json(const RunBudget& b) {
  json out = json::object();
  json_append_member(out, "wall_time_ms", b.wall_time_ms);
  json_append_member(out, "model_tokens", b.model_tokens);
  json_append_member(out, "monetary_microunits", b.monetary_microunits);
  json_append_member(out, "max_concurrency", b.max_concurrency);
  json_append_member(out, "max_program_operations", b.max_program_operations);
  json_append_member(out, "max_core_steps", b.max_core_steps);
  json_append_member(out, "max_dynamic_compiles", b.max_dynamic_compiles);
  json_append_member(out, "max_child_depth", b.max_child_depth);
  json_append_member(out, "max_total_children", b.max_total_children);
  return out;
}

RunBudget budget_from_json(const json& value) {
  detail::RecordReader r(value, "budget");
  r.expect_members({"wall_time_ms", "model_tokens", "monetary_microunits", "max_concurrency",
                    "max_program_operations", "max_core_steps", "max_dynamic_compiles", "max_child_depth",
                    "max_total_children"});
  RunBudget b;
  b.wall_time_ms = r.count("wall_time_ms");
  b.model_tokens = r.count("model_tokens");
  b.monetary_microunits = r.count("monetary_microunits");
  // The UINT32_MAX bound keeps the static_cast to the 32-bit field from truncating. The 64-bit
  // fields use count's default bound.
  b.max_concurrency = static_cast<std::uint32_t>(r.count("max_concurrency", UINT32_MAX));
  b.max_program_operations = r.count("max_program_operations");
  b.max_core_steps = r.count("max_core_steps");
  b.max_dynamic_compiles = r.count("max_dynamic_compiles");
  b.max_child_depth = static_cast<std::uint32_t>(r.count("max_child_depth", UINT32_MAX));
  b.max_total_children = r.count("max_total_children");
  return b;
}

// Six members, fewer than a budget has: usage records peak_concurrency and has no dynamic-compile
// or child counts.
json usage_json(const ProgramUsage& u) {
  json out = json::object();
  json_append_member(out, "wall_time_ms", u.wall_time_ms);
  json_append_member(out, "model_tokens", u.model_tokens);
  json_append_member(out, "monetary_microunits", u.monetary_microunits);
  json_append_member(out, "program_operations", u.program_operations);
  json_append_member(out, "core_steps", u.core_steps);
  json_append_member(out, "peak_concurrency", u.peak_concurrency);
  return out;
}

ProgramUsage usage_from_json(const json& value) {
  detail::RecordReader r(value, "usage");
  r.expect_members({"wall_time_ms", "model_tokens", "monetary_microunits", "program_operations", "core_steps",
                    "peak_concurrency"});
  ProgramUsage u;
  u.wall_time_ms = r.count("wall_time_ms");
  u.model_tokens = r.count("model_tokens");
  u.monetary_microunits = r.count("monetary_microunits");
  u.program_operations = r.count("program_operations");
  u.core_steps = r.count("core_steps");
  // Bounded by UINT32_MAX for the same reason as the budget's 32-bit fields.
  u.peak_concurrency = static_cast<std::uint32_t>(r.count("peak_concurrency", UINT32_MAX));
  return u;
}

json identity_json(const ExecutableIdentity& identity) {
  json out = json::object();
  json_append_member(out, "kind", std::string(executable_kind_name(identity.kind)));
  json_append_member(out, "name", identity.name);
  json_append_member(out, "semantic_version", identity.semantic_version);
  json_append_member(out, "implementation_digest", identity.implementation_digest);
  return out;
}

ExecutableIdentity identity_from_json(const json& value) {
  detail::RecordReader r(value, "executable identity");
  r.expect_members({"kind", "name", "semantic_version", "implementation_digest"});
  // A braced list evaluates left to right, so the four reads happen in member order. An unknown
  // kind name throws before name is read.
  return {executable_kind_from_name(r.text("kind")), r.text("name"), r.text("semantic_version"),
          r.text("implementation_digest")};
}

json diagnostic_json(const Diagnostic& d) {
  json out = json::object();
  // Any severity other than kSeverityError is written as "warning".
  json_append_member(out, "severity", d.severity == kSeverityError ? "error" : "warning");
  json_append_member(out, "code", d.code);
  json_append_member(out, "phase", d.phase);
  json_append_member(out, "source_id", d.source_id);
  json_append_member(out, "location", d.location);
  // A default json is null, so a diagnostic without a span writes null, which diagnostic_from_json
  // reads back as no span.
  json span;
  if (d.span) span = json{{"line", d.span->line}, {"column", d.span->column}};
  json_append_member(out, "span", std::move(span));
  json_append_member(out, "message", d.message);
  json_append_member(out, "witness", d.witness);
  json related = json::array();
  for (const auto& entry : d.related) related.push_back(json{{"location", entry.location}, {"message", entry.message}});
  json_append_member(out, "related", std::move(related));
  return out;
}

Diagnostic diagnostic_from_json(const json& value) {
  detail::RecordReader r(value, "diagnostic");
  r.expect_members({"severity", "code", "phase", "source_id", "location", "span", "message", "witness", "related"});
  Diagnostic d;
  const std::string severity = r.text("severity");
  // Only these two spellings are accepted, so the mapping on the next line has no third case.
  if (severity != "error" && severity != "warning") r.fail("severity", "must be \"error\" or \"warning\"");
  d.severity = severity == "error" ? kSeverityError : kSeverityWarning;
  d.code = r.text("code");
  // The bound of 8 keeps the phase inside std::uint8_t before the cast.
  d.phase = static_cast<std::uint8_t>(r.count("phase", 8));
  d.source_id = r.text("source_id");
  d.location = r.text("location");
  if (const json& span = r.any("span"); !span.is_null()) {
    detail::RecordReader s(span, "diagnostic span");
    s.expect_members({"line", "column"});
    d.span = SourceSpan{static_cast<std::uint32_t>(s.count("line", UINT32_MAX)),
                        static_cast<std::uint32_t>(s.count("column", UINT32_MAX))};
  }
  d.message = r.text("message");
  // The witness is taken as any JSON value and kept without checking.
  d.witness = r.any("witness");
  for (const auto& entry : r.array("related")) {
    detail::RecordReader e(entry, "related location");
    e.expect_members({"location", "message"});
    d.related.push_back({e.text("location"), e.text("message")});
  }
  return d;
}

json failure_json(const ProgramFailure& f) {
  json out = json::object();
  json_append_member(out, "code", f.code);
  json_append_member(out, "message", f.message);
  json_append_member(out, "operation_id", f.operation_id);
  json_append_member(out, "core_node", f.core_node);
  json_append_member(out, "attempts", f.attempts);
  json_append_member(out, "witness", f.witness);
  return out;
}

ProgramFailure failure_from_json(const json& value) {
  detail::RecordReader r(value, "failure");
  r.expect_members({"code", "message", "operation_id", "core_node", "attempts", "witness"});
  // The fields are read in order, with attempts bounded by UINT32_MAX before being narrowed. The
  // witness, like a diagnostic's, may be any JSON value.
  return {r.text("code"), r.text("message"), r.text("operation_id"), r.text("core_node"),
          static_cast<std::uint32_t>(r.count("attempts", UINT32_MAX)), r.any("witness")};
}

}  // namespace quillmar::program
