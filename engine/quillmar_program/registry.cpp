/*
 * Collects the executables a program may use into an immutable, fingerprinted snapshot.
 * RegistrySnapshotBuilder validates each node, reducer or condition as it is added and rejects
 * duplicates by kind and name. build runs once: it sorts the entries, renders them into a JSON
 * manifest and digests that manifest into the fingerprint. Snapshots share one const Data through
 * a shared_ptr, and their lookups scan the sorted entries. The intrinsic reducers and conditions
 * are reported as provided without being entries.
 */
#include "quillmar_program/registry.hpp"

#include <algorithm>
#include <stdexcept>

#include "quillmar_core/canonical.hpp"
#include "record_json.hpp"

namespace quillmar::program {

// Shared by every copy of a snapshot and never changed after build.
struct RegistrySnapshot::Data {
  std::vector<Entry> entries;  // sorted by (kind, name)
  json manifest;
  std::string fingerprint;
};

namespace {

// No spec becomes JSON null, so every condition entry still has a condition member.
json condition_json(const std::optional<graph::ConditionSpec>& spec) {
  if (!spec) return json();
  json out = json::object();
  json_append_member(out, "description", spec->description);
  json_append_member(out, "routes", detail::string_array(spec->routes));
  json_append_member(out, "reads", detail::string_array(spec->reads));
  return out;
}

// The manifest rendering of one entry, and part of what the fingerprint digests. Members are
// appended in a fixed order so equal entries always render to the same canonical text.
json entry_json(const RegistrySnapshot::Entry& entry) {
  const ExecutableManifest& m = entry.manifest;
  json out = identity_json(m.identity());
  json_append_member(out, "origin", m.origin);
  json_append_member(out, "required_capabilities", detail::string_array(m.required_capabilities));
  json_append_member(out, "declared_effects", detail::string_array(m.declared_effects));
  json_append_member(out, "execution_guarantee", std::string(guarantee_name(m.execution_guarantee)));
  json_append_member(out, "config_schema", entry.config_schema);
  json_append_member(out, "effects", entry.effects);
  json_append_member(out, "condition", condition_json(entry.condition));
  return out;
}

// Orders by the numeric order of ExecutableKind first, then by name bytewise. For example, two
// nodes named "b" and "a" sort as "a", "b".
bool entry_less(const RegistrySnapshot::Entry& a, const RegistrySnapshot::Entry& b) {
  if (a.manifest.kind != b.manifest.kind) return a.manifest.kind < b.manifest.kind;
  return a.manifest.name < b.manifest.name;
}

}  // namespace

// These names are provided by the engine itself, so provides() accepts them even though no entry
// exists. Nodes have no intrinsics.
bool is_intrinsic(ExecutableKind kind, std::string_view name) {
  if (kind == ExecutableKind::Reducer) return name == "overwrite" || name == "append";
  if (kind == ExecutableKind::Condition) return name == "has_tool_calls" || name == "route_channel";
  return false;
}

RegistrySnapshot::RegistrySnapshot(std::shared_ptr<const Data> data) : data_(std::move(data)) {}

const json& RegistrySnapshot::manifest() const { return data_->manifest; }
const std::string& RegistrySnapshot::fingerprint() const { return data_->fingerprint; }

std::string RegistrySnapshot::serialize_canonical() const {
  json record = json::object();
  json_append_member(record, "type", "quillmar.program.registry_snapshot");
  json_append_member(record, "manifest", data_->manifest);
  json_append_member(record, "fingerprint", data_->fingerprint);
  return canonical_json(record);
}

std::vector<ExecutableIdentity> RegistrySnapshot::identities() const {
  std::vector<ExecutableIdentity> out;
  out.reserve(data_->entries.size());
  for (const auto& entry : data_->entries) out.push_back(entry.manifest.identity());
  return out;
}

// A linear scan. The returned pointer stays valid as long as any snapshot sharing this Data is
// alive.
const RegistrySnapshot::Entry* RegistrySnapshot::entry(ExecutableKind kind, std::string_view name) const {
  for (const auto& entry : data_->entries)
    if (entry.manifest.kind == kind && entry.manifest.name == name) return &entry;
  return nullptr;
}

const ExecutableManifest* RegistrySnapshot::find(ExecutableKind kind, std::string_view name) const {
  const Entry* found = entry(kind, name);
  return found ? &found->manifest : nullptr;
}

// An intrinsic name wins even if no entry is registered under it.
bool RegistrySnapshot::provides(ExecutableKind kind, std::string_view name) const {
  return is_intrinsic(kind, name) || entry(kind, name) != nullptr;
}

RegistrySnapshotBuilder::RegistrySnapshotBuilder() = default;
RegistrySnapshotBuilder::~RegistrySnapshotBuilder() = default;
RegistrySnapshotBuilder::RegistrySnapshotBuilder(RegistrySnapshotBuilder&&) noexcept = default;
RegistrySnapshotBuilder& RegistrySnapshotBuilder::operator=(RegistrySnapshotBuilder&&) noexcept = default;

// Common checks for every add_*. The kind must match what the caller is adding, the name, version
// and digest must be non-empty, and no entry may already have the same kind and name. Adding after
// build() throws logic_error, because entries_ has been moved out.
void RegistrySnapshotBuilder::add(RegistrySnapshot::Entry entry, ExecutableKind expected) {
  if (built_) throw std::logic_error("registry snapshot builder: the snapshot is already built");
  const ExecutableManifest& m = entry.manifest;
  const std::string what = std::string(executable_kind_name(expected)) + " '" + m.name + "'";
  if (m.kind != expected)
    throw std::invalid_argument("registry snapshot: the manifest of " + what + " has kind '" +
                                std::string(executable_kind_name(m.kind)) + "'");
  if (m.name.empty()) throw std::invalid_argument("registry snapshot: an executable needs a name");
  if (m.semantic_version.empty()) throw std::invalid_argument("registry snapshot: " + what + " needs a semantic version");
  if (m.implementation_digest.empty())
    throw std::invalid_argument("registry snapshot: " + what + " needs an implementation digest");
  // Checks only kind and name, so the same name may appear once as a node and once as a reducer.
  for (const auto& existing : entries_)
    if (existing.manifest.kind == m.kind && existing.manifest.name == m.name)
      throw std::invalid_argument("registry snapshot: " + what + " is already present");
  entries_.push_back(std::move(entry));
}

void RegistrySnapshotBuilder::add_node(ExecutableManifest manifest, graph::NodeFactoryFn factory, json config_schema,
                                       json effects, IdentityExpander expander) {
  // Node-specific checks run before add(), so a node with no factory is reported by name even if
  // its manifest would also fail.
  if (!factory) throw std::invalid_argument("registry snapshot: node type '" + manifest.name + "' has no factory");
  if (!config_schema.is_object())
    throw std::invalid_argument("registry snapshot: the configuration schema of node type '" + manifest.name +
                                "' must be an object");
  if (!effects.is_object())
    throw std::invalid_argument("registry snapshot: the effects of node type '" + manifest.name + "' must be an object");
  RegistrySnapshot::Entry entry;
  entry.manifest = std::move(manifest);
  entry.config_schema = std::move(config_schema);
  entry.effects = std::move(effects);
  entry.factory = std::move(factory);
  entry.expander = std::move(expander);
  add(std::move(entry), ExecutableKind::Node);
}

void RegistrySnapshotBuilder::add_reducer(ExecutableManifest manifest, graph::ReducerFn reducer) {
  if (!reducer) throw std::invalid_argument("registry snapshot: reducer '" + manifest.name + "' has no function");
  RegistrySnapshot::Entry entry;
  entry.manifest = std::move(manifest);
  entry.reducer = std::move(reducer);
  add(std::move(entry), ExecutableKind::Reducer);
}

void RegistrySnapshotBuilder::add_condition(ExecutableManifest manifest, graph::EdgeConditionFn condition,
                                            std::optional<graph::ConditionSpec> spec) {
  if (!condition) throw std::invalid_argument("registry snapshot: condition '" + manifest.name + "' has no function");
  RegistrySnapshot::Entry entry;
  entry.manifest = std::move(manifest);
  entry.condition_fn = std::move(condition);
  // Routes are sorted so the manifest and fingerprint do not depend on the order the caller listed
  // them in.
  if (spec) std::sort(spec->routes.begin(), spec->routes.end());
  entry.condition = std::move(spec);
  add(std::move(entry), ExecutableKind::Condition);
}

// Runs once. The second call throws because built_ is set before anything else.
RegistrySnapshot RegistrySnapshotBuilder::build() {
  if (built_) throw std::logic_error("registry snapshot builder: the snapshot is already built");
  built_ = true;
  auto data = std::make_shared<RegistrySnapshot::Data>();
  data->entries = std::move(entries_);
  // Sorting makes the manifest, and so the fingerprint, independent of the order of the add calls.
  std::sort(data->entries.begin(), data->entries.end(), entry_less);
  json executables = json::array();
  for (const auto& entry : data->entries) executables.push_back(entry_json(entry));
  data->manifest = json::object();
  json_append_member(data->manifest, "schema", 1);
  json_append_member(data->manifest, "executables", std::move(executables));
  // The fingerprint covers the schema number and every executable member, so changing any manifest
  // field, schema or effect yields a different fingerprint.
  data->fingerprint = canonical_digest(data->manifest);
  return RegistrySnapshot(std::move(data));
}

}  // namespace quillmar::program
