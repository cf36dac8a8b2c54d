/*
 * Exposes ProgramBundle to Python: parsing, read-only identity and hash properties, and canonical
 * serialisation. It also offers two list properties that turn each sealed core definition and each
 * diagnostic into a dict holding strings and converted JSON.
 */
#include "program/program_bindings.hpp"
#include "quillmar_program/bundle.hpp"

namespace quillmar::pybind {

namespace {

// One dict per sealed definition, in bundle order, keyed name, definition_hash and definition, the
// last converted from JSON to Python objects.
py::list sealed_definitions(const program::ProgramBundle& bundle) {
  py::list out;
  for (const auto& sealed : bundle.sealed_core_definitions()) {
    py::object definition = json_to_py(sealed.definition);
    py::str hash(sealed.definition_hash);
    py::str name(sealed.name);
    py::dict entry;
    entry["name"] = name;
    entry["definition_hash"] = hash;
    entry["definition"] = definition;
    out.append(entry);
  }
  return out;
}

// Same shape as sealed_definitions, keyed code, message and witness.
py::list diagnostics(const program::ProgramBundle& bundle) {
  py::list out;
  for (const auto& diagnostic : bundle.diagnostics()) {
    py::object witness = json_to_py(diagnostic.witness);
    py::str message(diagnostic.message);
    py::str code(diagnostic.code);
    py::dict entry;
    entry["code"] = code;
    entry["message"] = message;
    entry["witness"] = witness;
    out.append(entry);
  }
  return out;
}

}  // namespace

void bind_program_bundle(py::module_& m) {
  using program::ProgramBundle;
  // Every property is read-only; nothing in these bindings changes a bundle after parse.
  py::class_<ProgramBundle>(m, "ProgramBundle")
      .def_static("parse", [](std::string_view text) { return ProgramBundle::parse(text); })
      .def_property_readonly("id", &ProgramBundle::id)
      .def_property_readonly("source_kind", &ProgramBundle::source_kind)
      .def_property_readonly("source_hash", &ProgramBundle::source_hash)
      .def_property_readonly("execution_guarantee", &ProgramBundle::execution_guarantee)
      .def_property_readonly("sealed_core_definitions", &sealed_definitions)
      .def_property_readonly("diagnostics", &diagnostics)
      .def("serialize_canonical", &ProgramBundle::serialize_canonical);
}

}  // namespace quillmar::pybind
