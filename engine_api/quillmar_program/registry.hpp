#pragma once
// The sealed list of node types, reducers and conditions a program may use.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar_core/graph/condition_registry.hpp"
#include "quillmar_core/graph/node_factory.hpp"
#include "quillmar_core/graph/reducer_registry.hpp"
#include "quillmar_core/json.hpp"
#include "quillmar_program/values.hpp"

namespace quillmar::program {

// Further executables a node's configuration makes it use; the compiler checks they are sealed.
using IdentityExpander = std::function<std::vector<ExecutableIdentity>(const json& config)>;

// The reducers and conditions every snapshot provides without naming them.
bool is_intrinsic(ExecutableKind kind, std::string_view name);

class RegistrySnapshot {
 public:
  struct Entry {
    ExecutableManifest manifest;
    json config_schema;  // nodes: a JSON Schema object
    json effects;        // nodes: an object
    std::optional<graph::ConditionSpec> condition;
    graph::NodeFactoryFn factory;
    graph::ReducerFn reducer;
    graph::EdgeConditionFn condition_fn;
    IdentityExpander expander;
  };

  // {"schema": 1, "executables": [...]}, sorted by (kind, name).
  const json& manifest() const;
  // The digest of the manifest's canonical text.
  const std::string& fingerprint() const;
  std::string serialize_canonical() const;
  // In the manifest's order.
  std::vector<ExecutableIdentity> identities() const;
  // The manifest of a sealed executable, or null.
  const ExecutableManifest* find(ExecutableKind kind, std::string_view name) const;
  const Entry* entry(ExecutableKind kind, std::string_view name) const;
  // Sealed or intrinsic.
  bool provides(ExecutableKind kind, std::string_view name) const;

  struct Data;

 private:
  friend class RegistrySnapshotBuilder;
  explicit RegistrySnapshot(std::shared_ptr<const Data> data);
  std::shared_ptr<const Data> data_;
};

// Collects entries, then seals them once. Every add_... throws std::invalid_argument for an entry
// of the wrong kind, an empty name, version or digest, an empty function, or a (kind, name) that is
// already present; the builder stays usable.
class RegistrySnapshotBuilder {
 public:
  RegistrySnapshotBuilder();
  ~RegistrySnapshotBuilder();
  RegistrySnapshotBuilder(RegistrySnapshotBuilder&&) noexcept;
  RegistrySnapshotBuilder& operator=(RegistrySnapshotBuilder&&) noexcept;

  void add_node(ExecutableManifest manifest, graph::NodeFactoryFn factory, json config_schema, json effects,
                IdentityExpander expander);
  void add_reducer(ExecutableManifest manifest, graph::ReducerFn reducer);
  void add_condition(ExecutableManifest manifest, graph::EdgeConditionFn condition,
                     std::optional<graph::ConditionSpec> spec);
  // std::logic_error when called twice.
  RegistrySnapshot build();

 private:
  std::vector<RegistrySnapshot::Entry> entries_;
  bool built_ = false;
  void add(RegistrySnapshot::Entry entry, ExecutableKind expected);
};

}  // namespace quillmar::program
