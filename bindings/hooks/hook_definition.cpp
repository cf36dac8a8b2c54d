/*
 * Exposes HookDefinition to Python through its create and parse factories, its id, a read-only
 * view of its data and its canonical serialization.
 */
#include "common.hpp"
#include "hooks/hooks.hpp"

namespace quillmar::pybind {

void bind_hook_definition(py::module_& m) {
  py::class_<HookDefinition> cls(m, "HookDefinition");
  cls.def_static("create", [](const HookDefinitionData& data) { return HookDefinition::create(data); })
      .def_static("parse", [](std::string_view text) { return HookDefinition::parse(text); })
      .def_property_readonly("id", &HookDefinition::id)
      .def_property_readonly(
          "data", [](const HookDefinition& definition) -> const HookDefinitionData& { return definition.data(); },
          py::return_value_policy::reference_internal)
      .def("serialize_canonical", &HookDefinition::serialize_canonical);
}

}  // namespace quillmar::pybind
