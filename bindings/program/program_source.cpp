/*
 * Exposes program sources to Python: build one from JavaScript text or parse a serialized source,
 * then read its kind, id, hash and document, or serialize it canonically.
 */
#include "program/program_bindings.hpp"
#include "quillmar_program/source.hpp"

namespace quillmar::pybind {

void bind_program_source(py::module_& m) {
  using program::ProgramSource;
  py::class_<ProgramSource>(m, "ProgramSource")
      .def_static(
          "from_javascript",
          [](std::string source_id, std::string source_text) {
            // Python supplies only the id and text; the three remaining parameters of
            // from_javascript are passed as empty {} arguments.
            return ProgramSource::from_javascript(std::move(source_id), std::move(source_text), {}, {}, {});
          },
          py::arg("source_id"), py::arg("source_text"))
      .def_static("parse", [](std::string_view text) { return ProgramSource::parse(text); })
      .def_property_readonly("kind", &ProgramSource::kind)
      .def_property_readonly("source_id", &ProgramSource::source_id)
      .def_property_readonly("source_hash", &ProgramSource::source_hash)
      .def_property_readonly("document", [](const ProgramSource& s) { return json_to_py(s.document()); })
      .def("serialize_canonical", &ProgramSource::serialize_canonical);
}

}  // namespace quillmar::pybind
