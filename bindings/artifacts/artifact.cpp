/*
 * Exposes the engine's Artifact record to Python through a default constructor and a keyword
 * constructor whose arguments all have defaults. The strings and the size are plain read-write
 * attributes, while metadata passes through the JSON conversions, both at construction and as a
 * property.
 */
#include "artifacts/artifacts_bindings.hpp"
#include "module/json_property.hpp"

namespace quillmar::pybind {

void bind_artifact(py::module_& m) {
  py::class_<Artifact> artifact(m, "Artifact", "Durable reference to generated content. Bytes remain at `uri`.");
  artifact.def(py::init<>())
      .def(py::init([](std::string identity, std::string uri, std::string media_type, std::uint64_t size_bytes,
                       py::object metadata) {
             Artifact record;
             record.identity = std::move(identity);
             record.uri = std::move(uri);
             record.media_type = std::move(media_type);
             record.size_bytes = size_bytes;
             // A metadata object nested deeper than the JSON depth limit raises RecursionError
             // here, before the record is returned.
             record.metadata = py_to_json(metadata);
             return record;
           }),
           py::arg("identity") = "", py::arg("uri") = "", py::arg("media_type") = "", py::arg("size_bytes") = 0,
           py::arg("metadata") = py::dict())
      .def_readwrite("identity", &Artifact::identity)
      .def_readwrite("uri", &Artifact::uri)
      .def_readwrite("media_type", &Artifact::media_type)
      .def_readwrite("size_bytes", &Artifact::size_bytes);
  def_json_property(artifact, "metadata", &Artifact::metadata);
}

}  // namespace quillmar::pybind
