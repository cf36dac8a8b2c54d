/*
 * Binds context artifacts as a pair. ContextArtifactData is a mutable builder whose fields,
 * including its JSON content, Python sets freely. ContextArtifact is the record made from that
 * builder through def_record_factories and read through read-only properties, with one property
 * per Data field plus content_digest.
 */
#include "quillmar_core/runtime_context/context_artifact.hpp"
#include "runtime_context/runtime_context_bindings.hpp"

namespace quillmar::pybind {

void bind_context_artifact(py::module_& m) {
  using Data = ContextArtifactData;
  py::class_<Data> data(m, "ContextArtifactData");
  data.def(py::init<>());
  data.def_readwrite("kind", &Data::kind);
  data.def_readwrite("producer_id", &Data::producer_id);
  data.def_readwrite("source_digest", &Data::source_digest);
  data.def_readwrite("source_feed_id", &Data::source_feed_id);
  data.def_readwrite("covers_from_sequence", &Data::covers_from_sequence);
  data.def_readwrite("covers_through_sequence", &Data::covers_through_sequence);
  data.def_readwrite("media_type", &Data::media_type);
  data.def_readwrite("placement", &Data::placement);
  data.def_readwrite("priority", &Data::priority);
  data.def_readwrite("required", &Data::required);
  // content is stored as JSON. The getter converts it into a new Python object on each read, so
  // editing a returned dict changes nothing. To update it, assign the whole value, which the
  // setter converts with py_to_json.
  data.def_property(
      "content", [](const Data& d) { return json_to_py(d.content); },
      [](Data& d, const py::object& value) { d.content = py_to_json(value); });

  using Record = ContextArtifact;
  py::class_<Record> record(m, "ContextArtifact");
  def_record_factories<Data>(record);
  record.def_property_readonly("kind", [](const Record& r) { return r.kind(); });
  record.def_property_readonly("producer_id", [](const Record& r) -> const std::string& { return r.producer_id(); });
  record.def_property_readonly("source_digest", [](const Record& r) -> const std::string& { return r.source_digest(); });
  record.def_property_readonly("source_feed_id",
                               [](const Record& r) -> const std::string& { return r.source_feed_id(); });
  record.def_property_readonly("covers_from_sequence", [](const Record& r) { return r.covers_from_sequence(); });
  record.def_property_readonly("covers_through_sequence", [](const Record& r) { return r.covers_through_sequence(); });
  record.def_property_readonly("media_type", [](const Record& r) -> const std::string& { return r.media_type(); });
  record.def_property_readonly("placement", [](const Record& r) { return r.placement(); });
  record.def_property_readonly("priority", [](const Record& r) { return r.priority(); });
  record.def_property_readonly("required", [](const Record& r) { return r.required(); });
  // Only the record has content_digest; Data has no such field, so Python can read it but never
  // supply it.
  record.def_property_readonly("content_digest",
                               [](const Record& r) -> const std::string& { return r.content_digest(); });
  // This uses the same conversion as the Data getter: each read produces a separate Python object
  // built from the record's JSON.
  record.def_property_readonly("content", [](const Record& r) { return json_to_py(r.content()); });
  def_record_identity(record);
}

}  // namespace quillmar::pybind
