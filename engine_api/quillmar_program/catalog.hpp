#pragma once
// Admitted programs: the program store, the cache of compiled graph engines, and the catalog that
// admits bundles as owner-scoped versions.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "quillmar_core/graph/checkpoint_store.hpp"
#include "quillmar_core/graph/graph_engine.hpp"
#include "quillmar_program/admission.hpp"
#include "quillmar_program/bundle.hpp"
#include "quillmar_program/registry.hpp"
#include "quillmar_program/version.hpp"

namespace quillmar::program {

// Canonical texts of bundles and versions by id. Thread-safe.
class ProgramStore {
 public:
  virtual ~ProgramStore() = default;
  virtual void put_bundle(const ProgramBundle& bundle) = 0;
  virtual std::optional<std::string> bundle_text(const std::string& bundle_id) const = 0;
  virtual void put_version(const ProgramVersion& version) = 0;
  virtual std::optional<std::string> version_text(const std::string& version_id) const = 0;
};

class InMemoryProgramStore : public ProgramStore {
 public:
  void put_bundle(const ProgramBundle& bundle) override;
  std::optional<std::string> bundle_text(const std::string& bundle_id) const override;
  void put_version(const ProgramVersion& version) override;
  std::optional<std::string> version_text(const std::string& version_id) const override;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> bundles_;
  std::map<std::string, std::string> versions_;
};

// Graph engines compiled from sealed definitions, made on first use and kept by (definition hash,
// registry fingerprint, workers, checkpoint store). Thread-safe; compiles outside its lock.
class EngineGenerationCache {
 public:
  std::shared_ptr<graph::GraphEngine> engine(const SealedCoreDefinition& definition, const std::string& fingerprint,
                                             std::size_t workers,
                                             const std::shared_ptr<graph::CheckpointStore>& checkpoint_store);
  std::size_t size() const;

 private:
  using Key = std::tuple<std::string, std::string, std::size_t, const graph::CheckpointStore*>;
  mutable std::mutex mutex_;
  std::map<Key, std::shared_ptr<graph::GraphEngine>> engines_;
};

struct CatalogConfig {
  std::shared_ptr<ProgramStore> store;
  RegistrySnapshot registry;
  std::shared_ptr<EngineGenerationCache> engines;
  std::string compiler_build_id;
  std::function<void(const ProgramVersion&)> on_admitted;  // empty: nobody observes admissions
  std::uint64_t record_schema = 1;                         // the only schema of this build
  std::shared_ptr<ProgramStore> mirror;                    // empty: no second store
  std::string version_namespace;                           // empty: the owner scope
};

// An admitted version with what it was admitted under.
struct AdmittedProgram {
  ProgramVersion version;
  std::shared_ptr<const ProgramBundle> bundle;
  PolicySnapshot policy;
  std::string registry_fingerprint;
};

class ProgramCatalog {
 public:
  explicit ProgramCatalog(CatalogConfig config);

  // Checks the bundle again and against the admission (std::invalid_argument naming the rule),
  // then records it. Admitting the same bundle under the same rules gives the same version.
  ProgramVersion admit(const ProgramBundle& bundle, const ProgramAdmission& admission);
  // The admitted program of `version` for `owner_scope`: the version must be one this catalog
  // admitted for that scope, with the identical text. std::invalid_argument otherwise.
  std::shared_ptr<const AdmittedProgram> resolve(std::string_view owner_scope, const ProgramVersion& version) const;

  EngineGenerationCache& engines() const { return *config_.engines; }
  const CatalogConfig& config() const { return config_; }

 private:
  CatalogConfig config_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const AdmittedProgram>> admitted_;  // by version id
};

}  // namespace quillmar::program
