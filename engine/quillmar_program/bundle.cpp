/*
 * Reads and validates sealed program bundle records, the JSON that the compiler emits and the
 * catalog admits. The ProgramBundle constructor checks every member of the record and throws
 * std::invalid_argument on the first fault. parse() additionally requires a matching id and
 * byte-for-byte canonical text, while seal() adds the id and then runs the same constructor. Each
 * sealed graph definition is checked by read_definition: its hash must match, it must already be
 * in the latest form, and it must compile.
 */
#include "quillmar_program/bundle.hpp"

#include <set>
#include <stdexcept>

#include "program_document.hpp"
#include "quillmar_core/canonical.hpp"
#include "quillmar_core/graph/graph_compiler.hpp"
#include "quillmar_program/source.hpp"
#include "record_json.hpp"

namespace quillmar::program {
namespace {

constexpr const char* kRecordType = "quillmar.program.bundle";
constexpr const char* kWhat = "program bundle";

[[noreturn]] void refuse(const std::string& why) { throw std::invalid_argument(std::string(kWhat) + ": " + why); }

// The checks run in a fixed order: the hash of the content, then strict form, then a trial compile
// with a default NodeContext.
SealedCoreDefinition read_definition(const json& value) {
  detail::RecordReader r(value, "sealed core definition");
  r.expect_members({"name", "definition_hash", "definition"});
  SealedCoreDefinition sealed{r.text("name"), r.text("definition_hash"), r.object("definition")};
  if (canonical_digest(sealed.definition) != sealed.definition_hash)
    refuse("the hash of definition '" + sealed.name + "' does not match its content");
  try {
    // A definition in an older form is refused rather than upgraded, so the sealed text is exactly
    // what runs.
    if (graph::GraphCompiler::upgrade_to_latest(sealed.definition) != sealed.definition)
      refuse("definition '" + sealed.name + "' is not in strict form");
    graph::GraphCompiler::compile(sealed.definition, graph::NodeContext{});
  } catch (const std::invalid_argument&) {
    throw;
  } catch (const std::exception& e) {
    refuse("definition '" + sealed.name + "' does not compile: " + e.what());
  }
  return sealed;
}

}  // namespace

// Members are read in a fixed order, and each one is checked before the next is read.
ProgramBundle::ProgramBundle(json record) : record_(std::move(record)) {
  detail::require_record_type(record_, kRecordType, kWhat);
  detail::RecordReader r(record_, kWhat);
  r.expect_members({"type", "source_kind", "source_id", "source_hash", "name", "program_schema_version",
                    "registry_fingerprint", "compiler", "executables", "steps", "sealed_core_definitions",
                    "execution_guarantee", "diagnostics", "id"});
  source_kind_ = source_kind_from_name(r.text("source_kind"));
  source_id_ = r.text("source_id");
  check_source_id(source_id_);
  source_hash_ = r.text("source_hash");
  name_ = r.text("name");
  if (detail::holds_control_character(name_)) refuse("the program's name holds a control character");
  // The schema version must equal kProgramSchemaVersion exactly, even though admission profiles
  // may allow up to 4.
  schema_version_ = r.count("program_schema_version");
  if (schema_version_ != kProgramSchemaVersion)
    refuse("program_schema_version " + std::to_string(schema_version_) + " is not " +
           std::to_string(kProgramSchemaVersion));
  registry_fingerprint_ = r.text("registry_fingerprint");
  detail::RecordReader compiler(r.object("compiler"), "bundle compiler");
  compiler.expect_members({"build_id", "limits", "javascript"});
  compiler_build_id_ = compiler.text("build_id");
  // limits and javascript must be objects, but their contents are not checked here.
  compiler.object("limits");
  compiler.object("javascript");
  for (const auto& identity : r.array("executables")) executables_.push_back(identity_from_json(identity));
  // The names serve two purposes: they catch a definition sealed twice, and they let check_steps
  // test that each graph a step names is sealed in this bundle.
  std::set<std::string> names;
  for (const auto& definition : r.array("sealed_core_definitions")) {
    definitions_.push_back(read_definition(definition));
    if (detail::holds_control_character(definitions_.back().name)) refuse("a definition name holds a control character");
    if (!names.insert(definitions_.back().name).second) refuse("definition '" + definitions_.back().name + "' is sealed twice");
  }
  const json& steps = r.array("steps");
  auto findings = detail::check_steps_shape(steps);
  // Step references are checked only when the shape has no findings, so check_steps always sees
  // well-formed steps. Only the first finding is reported.
  if (findings.empty()) findings = detail::check_steps(steps, [&](const std::string& g) { return names.count(g) > 0; });
  if (!findings.empty()) refuse(findings.front().code + " at " + findings.front().path + ": " + findings.front().message);
  guarantee_ = guarantee_from_name(r.text("execution_guarantee"));
  for (const auto& diagnostic : r.array("diagnostics")) {
    diagnostics_.push_back(diagnostic_from_json(diagnostic));
    // Errors cannot be sealed into a bundle, because the compiler throws instead of sealing.
    if (diagnostics_.back().severity != kSeverityWarning) refuse("a bundle carries warnings only");
  }
  id_ = r.text("id");
}

// The id is verified on the raw record before construction. The text is then compared with the
// bundle's own canonical serialization, so any other spacing or member order is refused.
ProgramBundle ProgramBundle::parse(std::string_view text) {
  json record = detail::parse_record_text(text, kWhat);
  detail::verify_record_id(record, kWhat);
  ProgramBundle bundle(std::move(record));
  require_canonical_text(text, bundle.serialize_canonical(), kWhat);
  return bundle;
}

ProgramBundle ProgramBundle::seal(json record_without_id) {
  // Sealing assigns the id, so a record that already carries one is refused.
  if (record_without_id.contains("id")) refuse("a record to seal has no id yet");
  detail::seal_record(record_without_id, kWhat);
  return ProgramBundle(std::move(record_without_id));
}

const json& ProgramBundle::steps() const { return record_["steps"]; }

// Linear search by name; names are unique because the constructor refuses duplicates.
const SealedCoreDefinition* ProgramBundle::definition(std::string_view name) const {
  for (const auto& d : definitions_)
    if (d.name == name) return &d;
  return nullptr;
}

std::string ProgramBundle::serialize_canonical() const { return canonical_json(record_); }

}  // namespace quillmar::program
