/*
 * Builds admission profiles and policy snapshots through fluent builders whose setters only record
 * values; all checking happens in build(), which throws std::invalid_argument on the first broken
 * rule. A successful build copies the recorded fields into a new object and attaches a reference
 * made of the id, the semantic version and the canonical digest of a rules object built from the
 * remaining fields. A policy stores only the reference of the profile it was built with. Admission
 * can then compare that reference with the profile it is given, which binds each policy to one
 * exact profile.
 */
#include "quillmar_program/admission.hpp"

#include <algorithm>
#include <stdexcept>

#include "quillmar_core/canonical.hpp"
#include "quillmar_core/utf8.hpp"
#include "record_json.hpp"

namespace quillmar::program {
namespace {

// The digest covers only the rules, not the id or version. Two profiles with identical rules but
// different ids get the same digest, yet their reference objects still differ.
json reference_of(const std::string& id, const std::string& version, const json& rules) {
  json out = json::object();
  json_append_member(out, "id", id);
  json_append_member(out, "semantic_version", version);
  json_append_member(out, "digest", canonical_digest(rules));
  return out;
}

// The values go to RunBudget by position, so their order must follow RunBudget's own member order;
// a swapped pair would silently put a limit under the wrong name in the policy digest.
json limits_json(const BudgetLimits& b) {
  return budget_json(RunBudget{b.wall_time_ms, b.model_tokens, b.monetary_microunits, b.max_concurrency,
                               b.max_program_operations, b.max_core_steps, b.max_dynamic_compiles, b.max_child_depth,
                               b.max_total_children});
}

}  // namespace

// Linear search over the allow list using full ExecutableIdentity equality, so a matching kind and
// name with any other differing identity field is not allowed.
bool AdmissionProfile::allows(const ExecutableIdentity& identity) const {
  return std::find(executables_.begin(), executables_.end(), identity) != executables_.end();
}

AdmissionProfileBuilder& AdmissionProfileBuilder::id(std::string value) {
  profile_.id_ = std::move(value);
  return *this;
}
AdmissionProfileBuilder& AdmissionProfileBuilder::semantic_version(std::string value) {
  profile_.semantic_version_ = std::move(value);
  return *this;
}
AdmissionProfileBuilder& AdmissionProfileBuilder::registry(RegistrySnapshot value) {
  profile_.registry_ = std::move(value);
  // build() refuses a profile unless this setter was called. The flag tracks that, rather than
  // anything in the snapshot's contents.
  has_registry_ = true;
  return *this;
}
AdmissionProfileBuilder& AdmissionProfileBuilder::mode(AdmissionMode value) {
  profile_.mode_ = value;
  return *this;
}
AdmissionProfileBuilder& AdmissionProfileBuilder::max_program_schema_version(std::uint64_t value) {
  profile_.max_schema_version_ = value;
  return *this;
}
AdmissionProfileBuilder& AdmissionProfileBuilder::minimum_execution_guarantee(ExecutionGuarantee value) {
  profile_.minimum_guarantee_ = value;
  return *this;
}
AdmissionProfileBuilder& AdmissionProfileBuilder::allow_source_kind(SourceKind value) {
  profile_.source_kinds_.insert(value);
  return *this;
}
AdmissionProfileBuilder& AdmissionProfileBuilder::allow_effect_mode(EffectMode value) {
  profile_.effect_modes_.insert(value);
  return *this;
}
AdmissionProfileBuilder& AdmissionProfileBuilder::allow_executable(ExecutableIdentity value) {
  // A vector, so a repeated identity is kept twice and appears twice in the rules digest.
  profile_.executables_.push_back(std::move(value));
  return *this;
}

// The checks run in a fixed order and the first failure throws. The profile is copied only after
// every check passes, so the builder is left unchanged and can be built again.
AdmissionProfile AdmissionProfileBuilder::build() const {
  const auto refuse = [](const std::string& why) { throw std::invalid_argument("admission profile: " + why); };
  if (profile_.id_.empty() || profile_.semantic_version_.empty()) refuse("needs an id and a semantic version");
  if (!has_registry_) refuse("needs a registry snapshot");
  // For example, 0 and 5 are refused, while 4 is accepted.
  if (profile_.max_schema_version_ < 1 || profile_.max_schema_version_ > 4)
    refuse("the program schema version must be 1 to 4");
  // Verify is the only admission mode accepted, and DeclaredOnly is the only effect mode accepted.
  if (profile_.mode_ != AdmissionMode::Verify) refuse("unknown admission mode");
  for (EffectMode mode : profile_.effect_modes_)
    if (mode != EffectMode::DeclaredOnly) refuse("unknown effect mode");
  for (const auto& identity : profile_.executables_) {
    // Each allowed executable must be present in the profile's own snapshot with an identical
    // identity. A manifest with the same kind and name but any other difference is refused, so an
    // allow list cannot name something the snapshot does not hold.
    const ExecutableManifest* found = profile_.registry_.find(identity.kind, identity.name);
    if (!found || !(found->identity() == identity))
      refuse(std::string(executable_kind_name(identity.kind)) + " '" + identity.name +
             "' is not in the registry snapshot as given");
  }
  AdmissionProfile profile = profile_;
  json kinds = json::array();
  for (SourceKind kind : profile.source_kinds_) kinds.push_back(std::string(source_kind_name(kind)));
  json modes = json::array();
  // Effect modes and the mode enter the digest as their numeric enum values, so renumbering those
  // enums changes every profile reference. Source kinds enter by name.
  for (EffectMode mode : profile.effect_modes_) modes.push_back(static_cast<std::uint32_t>(mode));
  json executables = json::array();
  for (const auto& identity : profile.executables_) executables.push_back(identity_json(identity));
  json rules = json::object();
  // The snapshot takes part in the digest only through its fingerprint.
  json_append_member(rules, "registry_fingerprint", profile.registry_.fingerprint());
  json_append_member(rules, "mode", static_cast<std::uint32_t>(profile.mode_));
  json_append_member(rules, "max_program_schema_version", profile.max_schema_version_);
  json_append_member(rules, "minimum_execution_guarantee", std::string(guarantee_name(profile.minimum_guarantee_)));
  json_append_member(rules, "source_kinds", std::move(kinds));
  json_append_member(rules, "effect_modes", std::move(modes));
  json_append_member(rules, "executables", std::move(executables));
  // The reference is computed last, from the copied fields, so it describes exactly the profile
  // returned.
  profile.reference_ = reference_of(profile.id_, profile.semantic_version_, rules);
  return profile;
}

PolicySnapshotBuilder& PolicySnapshotBuilder::id(std::string value) {
  policy_.id_ = std::move(value);
  return *this;
}
PolicySnapshotBuilder& PolicySnapshotBuilder::semantic_version(std::string value) {
  policy_.semantic_version_ = std::move(value);
  return *this;
}
PolicySnapshotBuilder& PolicySnapshotBuilder::owner_scope(std::string value) {
  policy_.owner_scope_ = std::move(value);
  return *this;
}
PolicySnapshotBuilder& PolicySnapshotBuilder::admission_profile(const AdmissionProfile& value) {
  // Only the profile's reference is kept; later changes to that profile object do not affect the
  // policy.
  policy_.profile_reference_ = value.reference();
  has_profile_ = true;
  return *this;
}
PolicySnapshotBuilder& PolicySnapshotBuilder::budget_ceiling(BudgetLimits value) {
  policy_.ceiling_ = value;
  return *this;
}
PolicySnapshotBuilder& PolicySnapshotBuilder::minimum_execution_guarantee(ExecutionGuarantee value) {
  policy_.minimum_guarantee_ = value;
  return *this;
}
PolicySnapshotBuilder& PolicySnapshotBuilder::allow_capability(std::string value) {
  policy_.capabilities_.insert(std::move(value));
  return *this;
}
PolicySnapshotBuilder& PolicySnapshotBuilder::allow_effect(std::string value) {
  policy_.effects_.insert(std::move(value));
  return *this;
}

// The owner scope may be empty; only the id and the semantic version must be non-empty.
PolicySnapshot PolicySnapshotBuilder::build() const {
  if (policy_.id_.empty() || policy_.semantic_version_.empty())
    throw std::invalid_argument("policy: needs an id and a semantic version");
  if (!has_profile_) throw std::invalid_argument("policy: needs an admission profile");
  // Copied into every version admitted under the policy, whose text must be UTF-8.
  for (const auto& [what, text] : {std::pair<const char*, const std::string&>{"id", policy_.id_},
                                   {"semantic_version", policy_.semantic_version_},
                                   {"owner_scope", policy_.owner_scope_}})
    if (const std::size_t bad = invalid_utf8_offset(text); bad != std::string::npos)
      throw std::invalid_argument(std::string("policy: ") + what + " is not valid UTF-8 at byte " + std::to_string(bad));
  // Copied so the builder stays reusable; as with profiles, the digest covers the rules and not
  // the id or version.
  PolicySnapshot policy = policy_;
  json rules = json::object();
  json_append_member(rules, "owner_scope", policy.owner_scope_);
  json_append_member(rules, "admission_profile", policy.profile_reference_);
  json_append_member(rules, "budget_ceiling", limits_json(policy.ceiling_));
  json_append_member(rules, "minimum_execution_guarantee", std::string(guarantee_name(policy.minimum_guarantee_)));
  // The sets are turned into string arrays in their iteration order, and that order feeds the
  // digest.
  json_append_member(rules, "capabilities", detail::string_array({policy.capabilities_.begin(), policy.capabilities_.end()}));
  json_append_member(rules, "effects", detail::string_array({policy.effects_.begin(), policy.effects_.end()}));
  policy.reference_ = reference_of(policy.id_, policy.semantic_version_, rules);
  return policy;
}

}  // namespace quillmar::program
