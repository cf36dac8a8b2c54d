/*
 * Holds admitted programs. InMemoryProgramStore keeps canonical bundle and version texts keyed by
 * id, and EngineGenerationCache shares compiled graph engines. ProgramCatalog::admit re-reads a
 * bundle and checks it against a profile, a policy and the catalog's own registry and compiler. On
 * success it creates a ProgramVersion, writes the bundle and version to the store and any mirror,
 * records an AdmittedProgram under the mutex, and then calls the on_admitted callback. resolve
 * hands back that record only to a caller whose scope and canonical version text match.
 */
#include "quillmar_program/catalog.hpp"

#include <stdexcept>

namespace quillmar::program {
namespace {

[[noreturn]] void refuse(const std::string& rule) { throw std::invalid_argument("admission refused: " + rule); }

std::string what_of(const ExecutableIdentity& identity) {
  return std::string(executable_kind_name(identity.kind)) + " '" + identity.name + "'";
}

}  // namespace

void InMemoryProgramStore::put_bundle(const ProgramBundle& bundle) {
  // The serialization is done before taking the lock, so the lock covers only the map update.
  // Putting the same id again replaces the stored text.
  std::string text = bundle.serialize_canonical();
  std::lock_guard lock(mutex_);
  bundles_.insert_or_assign(bundle.id(), std::move(text));
}

std::optional<std::string> InMemoryProgramStore::bundle_text(const std::string& bundle_id) const {
  std::lock_guard lock(mutex_);
  auto it = bundles_.find(bundle_id);
  if (it == bundles_.end()) return std::nullopt;
  // The text is returned by value, so the caller's copy is unaffected by later puts.
  return it->second;
}

void InMemoryProgramStore::put_version(const ProgramVersion& version) {
  std::string text = version.serialize_canonical();
  std::lock_guard lock(mutex_);
  versions_.insert_or_assign(version.id(), std::move(text));
}

std::optional<std::string> InMemoryProgramStore::version_text(const std::string& version_id) const {
  std::lock_guard lock(mutex_);
  auto it = versions_.find(version_id);
  if (it == versions_.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<graph::GraphEngine> EngineGenerationCache::engine(
    const SealedCoreDefinition& definition, const std::string& fingerprint, std::size_t workers,
    const std::shared_ptr<graph::CheckpointStore>& checkpoint_store) {
  // One engine is kept per definition hash, registry fingerprint, worker count and checkpoint
  // store. The same definition with 2 and with 4 workers compiles twice, and two different store
  // objects never share an engine even when their contents match.
  const Key key{definition.definition_hash, fingerprint, workers, checkpoint_store.get()};
  {
    std::lock_guard lock(mutex_);
    if (auto it = engines_.find(key); it != engines_.end()) return it->second;
  }
  // Node factories may call into Python: no lock is held while they run.
  std::shared_ptr<graph::GraphEngine> made =
      graph::GraphEngine::compile(definition.definition, graph::NodeContext{}, checkpoint_store);
  made->set_worker_count(workers);
  std::lock_guard lock(mutex_);
  // emplace never overwrites, so the first engine stored wins and every caller gets that one; a
  // losing thread's freshly compiled engine is dropped.
  auto [it, inserted] = engines_.emplace(key, made);
  return it->second;
}

std::size_t EngineGenerationCache::size() const {
  std::lock_guard lock(mutex_);
  return engines_.size();
}

ProgramCatalog::ProgramCatalog(CatalogConfig config) : config_(std::move(config)) {
  if (!config_.store) throw std::invalid_argument("program catalog: needs a program store");
  if (!config_.engines) config_.engines = std::make_shared<EngineGenerationCache>();
  // The store is required, while the engine cache defaults to a fresh one.
  if (config_.record_schema != 1) throw std::invalid_argument("program catalog: record schema 1 is the only one");
}

ProgramVersion ProgramCatalog::admit(const ProgramBundle& given, const ProgramAdmission& admission) {
  // Nothing of the caller's object is trusted: the bundle is read again from its canonical text.
  auto bundle = std::make_shared<const ProgramBundle>(ProgramBundle::parse(given.serialize_canonical()));
  const AdmissionProfile& profile = admission.profile;
  const PolicySnapshot& policy = admission.policy;
  // Refusals come in a fixed order, so the first broken rule decides the message.
  if (policy.admission_profile_reference() != profile.reference()) refuse("the policy names another admission profile");
  if (admission.owner_scope != policy.owner_scope()) refuse("the policy belongs to another owner scope");
  // The bundle must match both the profile's snapshot and the catalog's own, so a profile built on
  // another snapshot cannot admit anything here.
  if (bundle->registry_fingerprint() != profile.registry().fingerprint())
    refuse("the bundle was compiled against another registry snapshot");
  if (bundle->registry_fingerprint() != config_.registry.fingerprint())
    refuse("the bundle was compiled against a registry snapshot this catalog does not hold");
  if (bundle->compiler_build_id() != config_.compiler_build_id)
    refuse("the bundle was made by compiler '" + bundle->compiler_build_id() + "', not '" +
           config_.compiler_build_id + "'");
  if (!profile.allows(bundle->source_kind()))
    refuse("source kind '" + std::string(source_kind_name(bundle->source_kind())) + "' is not allowed");
  // ProgramBundle::parse already pins the version to kProgramSchemaVersion, so this check refuses
  // only when the profile's maximum is below it.
  if (bundle->program_schema_version() > profile.max_program_schema_version())
    refuse("program schema version " + std::to_string(bundle->program_schema_version()) + " is above " +
           std::to_string(profile.max_program_schema_version()));
  // Bundles carry only declared effects, so a profile that does not allow DeclaredOnly admits
  // nothing.
  if (!profile.allows(EffectMode::DeclaredOnly)) refuse("the profile allows no effect mode");
  for (const auto& identity : bundle->executables()) {
    if (!profile.allows(identity)) refuse(what_of(identity) + " is not an allowed executable");
    // The manifest comes from the profile's snapshot, which the checks above tied to the catalog's
    // snapshot by fingerprint. Its capabilities and effects must all be allowed by the policy.
    const ExecutableManifest* manifest = profile.registry().find(identity.kind, identity.name);
    if (!manifest) refuse(what_of(identity) + " is not in the registry snapshot");
    for (const auto& capability : manifest->required_capabilities)
      if (!policy.allows_capability(capability))
        refuse(what_of(identity) + " needs capability '" + capability + "', which the policy does not allow");
    for (const auto& effect : manifest->declared_effects)
      if (!policy.allows_effect(effect))
        refuse(what_of(identity) + " declares effect '" + effect + "', which the policy does not allow");
  }
  // A larger value promises less: the bundle must be at least as strong as both minimums.
  if (bundle->execution_guarantee() > profile.minimum_execution_guarantee() ||
      bundle->execution_guarantee() > policy.minimum_execution_guarantee())
    refuse("execution guarantee '" + std::string(guarantee_name(bundle->execution_guarantee())) +
           "' is weaker than the minimum");

  // A non-empty version_namespace replaces the owner scope for every version this catalog creates,
  // and resolve applies the same choice.
  const std::string& scope = config_.version_namespace.empty() ? admission.owner_scope : config_.version_namespace;
  ProgramVersion version =
      ProgramVersion::create(bundle->id(), scope, profile.reference(), policy.reference(), bundle->execution_guarantee());
  auto admitted = std::make_shared<const AdmittedProgram>(
      AdmittedProgram{version, bundle, policy, profile.registry().fingerprint()});
  // The stores are written before the version is registered in memory, so if a store throws, the
  // version does not resolve.
  config_.store->put_bundle(*bundle);
  config_.store->put_version(version);
  if (config_.mirror) {
    config_.mirror->put_bundle(*bundle);
    config_.mirror->put_version(version);
  }
  {
    std::lock_guard lock(mutex_);
    // Admitting a bundle that yields the same version id again replaces the earlier entry.
    admitted_.insert_or_assign(version.id(), std::move(admitted));
  }
  // The callback runs after the mutex is released, so it may call back into the catalog.
  if (config_.on_admitted) config_.on_admitted(version);
  return version;
}

std::shared_ptr<const AdmittedProgram> ProgramCatalog::resolve(std::string_view owner_scope,
                                                               const ProgramVersion& version) const {
  std::shared_ptr<const AdmittedProgram> found;
  {
    std::lock_guard lock(mutex_);
    if (auto it = admitted_.find(version.id()); it != admitted_.end()) found = it->second;
  }
  const std::string_view scope = config_.version_namespace.empty() ? owner_scope : config_.version_namespace;
  // The whole canonical text must match, not only the id, so a version object that shares the id
  // but differs elsewhere is refused. Every failure gives the same message.
  if (!found || found->version.ownership_scope() != scope ||
      found->version.serialize_canonical() != version.serialize_canonical())
    throw std::invalid_argument("program version '" + version.id() + "' is not admitted for this owner scope");
  return found;
}

}  // namespace quillmar::program
