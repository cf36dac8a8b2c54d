/*
 * Exposes a built registry snapshot to Python: a read-only fingerprint, its manifest converted
 * from JSON to Python objects on each read, and canonical serialization.
 */
#include "program/program_bindings.hpp"
#include "quillmar_program/registry.hpp"

namespace quillmar::pybind {

void bind_program_registry_snapshot(py::module_& m) {
  using program::RegistrySnapshot;
  py::class_<RegistrySnapshot>(m, "ProgramRegistrySnapshot")
      .def_property_readonly("fingerprint", &RegistrySnapshot::fingerprint)
      .def_property_readonly("manifest", [](const RegistrySnapshot& s) { return json_to_py(s.manifest()); })
      .def("serialize_canonical", &RegistrySnapshot::serialize_canonical);
}

}  // namespace quillmar::pybind
