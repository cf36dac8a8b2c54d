#pragma once
// What the compiler made of one source against one registry snapshot.
#include <string>
#include <string_view>
#include <vector>

#include "quillmar_core/json.hpp"
#include "quillmar_program/values.hpp"

namespace quillmar::program {

inline constexpr std::uint64_t kProgramSchemaVersion = 4;

class ProgramBundle {
 public:
  // Checks the whole record again: its id, every definition's hash and strict form, the steps
  // against the definitions, and that the diagnostics are warnings. std::invalid_argument otherwise.
  static ProgramBundle parse(std::string_view text);
  // The same checks for a record made in this process; its "id" is computed here.
  static ProgramBundle seal(json record_without_id);

  const std::string& id() const { return id_; }
  const std::string& source_id() const { return source_id_; }
  const std::string& source_hash() const { return source_hash_; }
  SourceKind source_kind() const { return source_kind_; }
  const std::string& name() const { return name_; }
  std::uint64_t program_schema_version() const { return schema_version_; }
  const std::string& registry_fingerprint() const { return registry_fingerprint_; }
  const std::string& compiler_build_id() const { return compiler_build_id_; }
  ExecutionGuarantee execution_guarantee() const { return guarantee_; }
  const std::vector<ExecutableIdentity>& executables() const { return executables_; }
  const json& steps() const;
  const std::vector<SealedCoreDefinition>& sealed_core_definitions() const { return definitions_; }
  const SealedCoreDefinition* definition(std::string_view name) const;
  const std::vector<Diagnostic>& diagnostics() const { return diagnostics_; }
  const json& record() const { return record_; }
  std::string serialize_canonical() const;

 private:
  explicit ProgramBundle(json record);
  json record_;
  std::string id_;
  std::string source_id_;
  std::string source_hash_;
  SourceKind source_kind_ = SourceKind::JavaScript;
  std::string name_;
  std::uint64_t schema_version_ = 0;
  std::string registry_fingerprint_;
  std::string compiler_build_id_;
  ExecutionGuarantee guarantee_ = ExecutionGuarantee::Strict;
  std::vector<ExecutableIdentity> executables_;
  std::vector<SealedCoreDefinition> definitions_;
  std::vector<Diagnostic> diagnostics_;
};

}  // namespace quillmar::program
