/*
 * Binds the context assembly receipt in two parts. ContextAssemblyReceiptData is a mutable set of
 * fields that Python fills in. ContextAssemblyReceipt is the record, which Python obtains from the
 * static create or parse, each given the context epoch and the artifact list, and then reads
 * through read-only properties. def_record_identity is applied to the record as it is on the other
 * runtime-context records.
 */
#include "quillmar_core/runtime_context/assembly_receipt.hpp"
#include "runtime_context/runtime_context_bindings.hpp"

namespace quillmar::pybind {

void bind_assembly_receipt(py::module_& m) {
  using Data = ContextAssemblyReceiptData;
  py::class_<Data> data(m, "ContextAssemblyReceiptData");
  // The default constructor lets Python create an empty Data and set its fields one at a time
  // before passing it to create.
  data.def(py::init<>());
  data.def_readwrite("context_epoch_id", &Data::context_epoch_id);
  data.def_readwrite("normalized_request_digest", &Data::normalized_request_digest);
  data.def_readwrite("message_window_digest", &Data::message_window_digest);
  data.def_readwrite("artifact_ids", &Data::artifact_ids);
  data.def_readwrite("required_skill_artifact_ids", &Data::required_skill_artifact_ids);
  data.def_readwrite("raw_from_sequence", &Data::raw_from_sequence);
  data.def_readwrite("raw_through_sequence", &Data::raw_through_sequence);
  data.def_readwrite("estimated_input_tokens", &Data::estimated_input_tokens);
  data.def_readwrite("mandatory_input_tokens", &Data::mandatory_input_tokens);

  using Record = ContextAssemblyReceipt;
  using Artifacts = std::vector<ContextArtifact>;
  py::class_<Record> record(m, "ContextAssemblyReceipt");
  // The record binds no constructor of its own; create builds it from Data and parse builds it
  // from text, and both take the epoch and artifacts alongside.
  record.def_static("create", [](const Data& d, const ContextEpoch& epoch, const Artifacts& artifacts) {
    return Record::create(d, epoch, artifacts);
  });
  record.def_static("parse", [](std::string_view text, const ContextEpoch& epoch, const Artifacts& artifacts) {
    return Record::parse(text, epoch, artifacts);
  });
  // Getters that return const references to strings or vectors are still converted by pybind11
  // into a new Python str or list on each read, so mutating the result does not touch the receipt.
  record.def_property_readonly("context_epoch_id",
                               [](const Record& r) -> const std::string& { return r.context_epoch_id(); });
  record.def_property_readonly("normalized_request_digest",
                               [](const Record& r) -> const std::string& { return r.normalized_request_digest(); });
  record.def_property_readonly("message_window_digest",
                               [](const Record& r) -> const std::string& { return r.message_window_digest(); });
  record.def_property_readonly("artifact_ids",
                               [](const Record& r) -> const std::vector<std::string>& { return r.artifact_ids(); });
  record.def_property_readonly("required_skill_artifact_ids", [](const Record& r) -> const std::vector<std::string>& {
    return r.required_skill_artifact_ids();
  });
  // The sequence and token counts are returned by value; the record has no setters, so changing
  // any of them means building new Data and calling create again.
  record.def_property_readonly("raw_from_sequence", [](const Record& r) { return r.raw_from_sequence(); });
  record.def_property_readonly("raw_through_sequence", [](const Record& r) { return r.raw_through_sequence(); });
  record.def_property_readonly("estimated_input_tokens", [](const Record& r) { return r.estimated_input_tokens(); });
  record.def_property_readonly("mandatory_input_tokens", [](const Record& r) { return r.mandatory_input_tokens(); });
  def_record_identity(record);
}

}  // namespace quillmar::pybind
