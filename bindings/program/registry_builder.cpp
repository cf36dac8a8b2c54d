/*
 * Gives Python a one-shot builder for a registry snapshot. Each add_registered_* call looks an
 * executable up by name in a process-wide registry, wraps it in a manifest stamped with this
 * module's origin, and adds it to the wrapped RegistrySnapshotBuilder. build hands the builder
 * over and produces the snapshot; afterwards the binding holds no builder, so any further add or
 * build raises. The add methods return the builder itself so calls chain.
 */
#include <memory>
#include <stdexcept>

#include "program/program_bindings.hpp"
#include "quillmar_core/graph/condition_registry.hpp"
#include "quillmar_core/graph/node_factory.hpp"
#include "quillmar_core/graph/reducer_registry.hpp"
#include "quillmar_program/registry.hpp"

namespace quillmar::pybind {

using program::ExecutableKind;
using program::ExecutableManifest;
using program::ExecutionGuarantee;
using program::RegistrySnapshotBuilder;

namespace {

constexpr const char* kOrigin = "python-registered-executable";

// The builder behind ProgramRegistryBuilder; a null builder means sealed.
struct ProgramRegistryBuilderBinding {
  // Starts out holding a fresh builder, so a new Python object is open for additions at once; only
  // build empties it.
  std::unique_ptr<RegistrySnapshotBuilder> builder = std::make_unique<RegistrySnapshotBuilder>();

  // Every add method goes through open first, so adding after build raises std::logic_error
  // instead of dereferencing a null builder.
  RegistrySnapshotBuilder& open() {
    if (!builder) throw std::logic_error("ProgramRegistryBuilder is already sealed");
    return *builder;
  }
};

// Fills the fields all three kinds share; origin is always kOrigin, marking the entry as
// registered through these bindings. Node-specific fields are set by the caller afterwards.
ExecutableManifest manifest(ExecutableKind kind, std::string name, std::string version, std::string digest) {
  ExecutableManifest out;
  out.kind = kind;
  out.name = std::move(name);
  out.semantic_version = std::move(version);
  out.implementation_digest = std::move(digest);
  out.origin = kOrigin;
  return out;
}

}  // namespace

void bind_program_registry_builder(py::module_& m) {
  using Binding = ProgramRegistryBuilderBinding;
  py::class_<Binding>(m, "ProgramRegistryBuilder")
      .def(py::init<>())
      .def(
          "add_registered_node",
          [](Binding& self, std::string type_name, std::string semantic_version, std::string implementation_digest,
             std::vector<std::string> required_capabilities, std::vector<std::string> declared_effects,
             ExecutionGuarantee execution_guarantee) -> Binding& {
            RegistrySnapshotBuilder& builder = self.open();
            auto& factory = graph::NodeFactory::instance();
            json schema = factory.config_schema(type_name);
            json effects = factory.node_effects(type_name);
            // A schema or effects value that is not a JSON object is replaced, so the builder
            // always receives objects.
            if (!schema.is_object()) schema = json{{"type", "object"}};
            if (!effects.is_object()) effects = json::object();
            // The capture copies type_name now, before the name is moved into the manifest below;
            // reordering these steps would capture a moved-from string. The function looks
            // NodeFactory up again each time it creates a node.
            graph::NodeFactoryFn create = [type = type_name](const std::string& name, const json& config,
                                                              const graph::NodeContext& ctx) {
              return graph::NodeFactory::instance().create(type, name, config, ctx);
            };
            ExecutableManifest entry = manifest(ExecutableKind::Node, std::move(type_name), std::move(semantic_version),
                                                std::move(implementation_digest));
            entry.required_capabilities = std::move(required_capabilities);
            entry.declared_effects = std::move(declared_effects);
            entry.execution_guarantee = execution_guarantee;
            builder.add_node(std::move(entry), std::move(create), std::move(schema), std::move(effects), {});
            // Returning self under the reference policy hands back the existing Python object, so
            // builder.add_registered_node(...).add_registered_reducer(...) acts on one builder.
            return self;
          },
          py::arg("type_name"), py::arg("semantic_version"), py::arg("implementation_digest"),
          py::arg("required_capabilities") = std::vector<std::string>{},
          py::arg("declared_effects") = std::vector<std::string>{},
          py::arg("execution_guarantee") = ExecutionGuarantee::Strict,
          py::return_value_policy::reference)
      .def(
          "add_registered_reducer",
          [](Binding& self, std::string name, std::string semantic_version, std::string implementation_digest) -> Binding& {
            RegistrySnapshotBuilder& builder = self.open();
            graph::ReducerFn reducer = graph::ReducerRegistry::instance().get(name);
            builder.add_reducer(manifest(ExecutableKind::Reducer, std::move(name), std::move(semantic_version),
                                         std::move(implementation_digest)),
                                std::move(reducer));
            return self;
          },
          py::arg("name"), py::arg("semantic_version"), py::arg("implementation_digest"),
          py::return_value_policy::reference)
      .def(
          "add_registered_condition",
          [](Binding& self, std::string name, std::string semantic_version, std::string implementation_digest) -> Binding& {
            RegistrySnapshotBuilder& builder = self.open();
            auto& conditions = graph::ConditionRegistry::instance();
            graph::EdgeConditionFn condition = conditions.get(name);
            // The condition spec is optional and is forwarded as is, present or empty, alongside
            // the condition function.
            std::optional<graph::ConditionSpec> spec = conditions.condition_spec(name);
            builder.add_condition(manifest(ExecutableKind::Condition, std::move(name), std::move(semantic_version),
                                           std::move(implementation_digest)),
                                  std::move(condition), std::move(spec));
            return self;
          },
          py::arg("name"), py::arg("semantic_version"), py::arg("implementation_digest"),
          py::return_value_policy::reference)
      .def("build", [](Binding& self) {
        // Moving the builder out before checking it seals the binding even when build throws; a
        // second build then finds null and raises.
        std::unique_ptr<RegistrySnapshotBuilder> builder = std::move(self.builder);
        if (!builder) throw std::logic_error("ProgramRegistryBuilder is already sealed");
        return builder->build();
      });
}

}  // namespace quillmar::pybind
