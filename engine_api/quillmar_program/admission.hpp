#pragma once
// What a host admits: the admission profile (which bundles are acceptable) and the owner's policy
// (budget ceiling, allowed capabilities and effects).
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quillmar_core/json.hpp"
#include "quillmar_program/registry.hpp"
#include "quillmar_program/values.hpp"

namespace quillmar::program {

// Verify: every rule of section 6 of docs/programs.md is checked on admission.
enum class AdmissionMode : std::uint32_t { Verify = 0 };
// DeclaredOnly: a node's effects are the ones its snapshot entry declares.
enum class EffectMode : std::uint32_t { DeclaredOnly = 0 };

// A budget ceiling; zero fields set no ceiling.
struct BudgetLimits {
  std::uint64_t wall_time_ms = 0;
  std::uint64_t model_tokens = 0;
  std::uint64_t monetary_microunits = 0;
  std::uint32_t max_concurrency = 0;
  std::uint64_t max_program_operations = 0;
  std::uint64_t max_core_steps = 0;
  std::uint32_t max_dynamic_compiles = 0;
  std::uint32_t max_child_depth = 0;
  std::uint64_t max_total_children = 0;
};

class AdmissionProfile {
 public:
  const std::string& id() const { return id_; }
  const std::string& semantic_version() const { return semantic_version_; }
  const RegistrySnapshot& registry() const { return registry_; }
  AdmissionMode mode() const { return mode_; }
  std::uint64_t max_program_schema_version() const { return max_schema_version_; }
  ExecutionGuarantee minimum_execution_guarantee() const { return minimum_guarantee_; }
  bool allows(SourceKind kind) const { return source_kinds_.count(kind) > 0; }
  bool allows(EffectMode mode) const { return effect_modes_.count(mode) > 0; }
  bool allows(const ExecutableIdentity& identity) const;
  // {"id", "semantic_version", "digest"}, the digest covering every rule.
  const json& reference() const { return reference_; }

 private:
  friend class AdmissionProfileBuilder;
  AdmissionProfile() = default;
  std::string id_;
  std::string semantic_version_;
  RegistrySnapshot registry_ = RegistrySnapshotBuilder().build();
  AdmissionMode mode_ = AdmissionMode::Verify;
  std::uint64_t max_schema_version_ = 0;
  ExecutionGuarantee minimum_guarantee_ = ExecutionGuarantee::Strict;
  std::set<SourceKind> source_kinds_;
  std::set<EffectMode> effect_modes_;
  std::vector<ExecutableIdentity> executables_;
  json reference_;
};

// build() throws std::invalid_argument for an empty id or version, a schema version outside 1 to
// 4, no registry, or an allowed executable that the registry does not hold as given.
class AdmissionProfileBuilder {
 public:
  AdmissionProfileBuilder& id(std::string value);
  AdmissionProfileBuilder& semantic_version(std::string value);
  AdmissionProfileBuilder& registry(RegistrySnapshot value);
  AdmissionProfileBuilder& mode(AdmissionMode value);
  AdmissionProfileBuilder& max_program_schema_version(std::uint64_t value);
  AdmissionProfileBuilder& minimum_execution_guarantee(ExecutionGuarantee value);
  AdmissionProfileBuilder& allow_source_kind(SourceKind value);
  AdmissionProfileBuilder& allow_effect_mode(EffectMode value);
  AdmissionProfileBuilder& allow_executable(ExecutableIdentity value);
  AdmissionProfile build() const;

 private:
  AdmissionProfile profile_;
  bool has_registry_ = false;
};

class PolicySnapshot {
 public:
  const std::string& id() const { return id_; }
  const std::string& semantic_version() const { return semantic_version_; }
  const std::string& owner_scope() const { return owner_scope_; }
  const json& admission_profile_reference() const { return profile_reference_; }
  const BudgetLimits& budget_ceiling() const { return ceiling_; }
  ExecutionGuarantee minimum_execution_guarantee() const { return minimum_guarantee_; }
  bool allows_capability(const std::string& capability) const { return capabilities_.count(capability) > 0; }
  bool allows_effect(const std::string& effect) const { return effects_.count(effect) > 0; }
  const json& reference() const { return reference_; }

 private:
  friend class PolicySnapshotBuilder;
  std::string id_;
  std::string semantic_version_;
  std::string owner_scope_;
  json profile_reference_;
  BudgetLimits ceiling_;
  ExecutionGuarantee minimum_guarantee_ = ExecutionGuarantee::Strict;
  std::set<std::string> capabilities_;
  std::set<std::string> effects_;
  json reference_;
};

// build() throws std::invalid_argument for an empty id or version, or no admission profile.
class PolicySnapshotBuilder {
 public:
  PolicySnapshotBuilder& id(std::string value);
  PolicySnapshotBuilder& semantic_version(std::string value);
  PolicySnapshotBuilder& owner_scope(std::string value);
  PolicySnapshotBuilder& admission_profile(const AdmissionProfile& value);
  PolicySnapshotBuilder& budget_ceiling(BudgetLimits value);
  PolicySnapshotBuilder& minimum_execution_guarantee(ExecutionGuarantee value);
  PolicySnapshotBuilder& allow_capability(std::string value);
  PolicySnapshotBuilder& allow_effect(std::string value);
  PolicySnapshot build() const;

 private:
  PolicySnapshot policy_;
  bool has_profile_ = false;
};

struct ProgramAdmission {
  std::string owner_scope;
  AdmissionProfile profile;
  PolicySnapshot policy;
  std::vector<std::pair<std::string, std::string>> annotations;
};

}  // namespace quillmar::program
