/*
 * Exposes a program version to Python through parse, read-only id, bundle, scope and guarantee
 * properties, and canonical serialization.
 */
#include "program/program_bindings.hpp"
#include "quillmar_program/version.hpp"

namespace quillmar::pybind {

void bind_program_version(py::module_& m) {
  using program::ProgramVersion;
  py::class_<ProgramVersion>(m, "ProgramVersion")
      .def_static("parse", [](std::string_view text) { return ProgramVersion::parse(text); })
      .def_property_readonly("id", &ProgramVersion::id)
      .def_property_readonly("bundle_id", &ProgramVersion::bundle_id)
      .def_property_readonly("owner_scope", &ProgramVersion::ownership_scope)
      .def_property_readonly("execution_guarantee", &ProgramVersion::execution_guarantee)
      .def("serialize_canonical", &ProgramVersion::serialize_canonical);
}

}  // namespace quillmar::pybind
