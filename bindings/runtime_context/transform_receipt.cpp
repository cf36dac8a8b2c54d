/*
 * Exposes context transform receipts to Python. A mutable data struct names a source epoch, a
 * transformer, and input, output and preserved artifact ids. An immutable receipt is made or
 * parsed only against the epoch and the input and output artifacts it describes. A module-level
 * function rechecks an existing receipt against those same three.
 */
#include "quillmar_core/runtime_context/transform_receipt.hpp"
#include "runtime_context/runtime_context_bindings.hpp"

namespace quillmar::pybind {

void bind_transform_receipt(py::module_& m) {
  using Data = ContextTransformReceiptData;
  py::class_<Data> data(m, "ContextTransformReceiptData");
  data.def(py::init<>());
  data.def_readwrite("source_context_epoch_id", &Data::source_context_epoch_id);
  data.def_readwrite("transformer_identity", &Data::transformer_identity);
  data.def_readwrite("input_artifact_ids", &Data::input_artifact_ids);
  data.def_readwrite("output_artifact_ids", &Data::output_artifact_ids);
  // The required artifact ids the transform claims to keep are stored alongside the input and
  // output lists.
  data.def_readwrite("preserved_required_artifact_ids", &Data::preserved_required_artifact_ids);

  using Record = ContextTransformReceipt;
  using Artifacts = std::vector<ContextArtifact>;
  py::class_<Record> record(m, "ContextTransformReceipt");
  // Here create and parse also take the epoch and both artifact lists, so def_record_factories,
  // which passes only the data or the text, is not used.
  record.def_static("create", [](const Data& d, const ContextEpoch& epoch, const Artifacts& inputs,
                                 const Artifacts& outputs) { return Record::create(d, epoch, inputs, outputs); });
  record.def_static("parse", [](std::string_view text, const ContextEpoch& epoch, const Artifacts& inputs,
                                const Artifacts& outputs) { return Record::parse(text, epoch, inputs, outputs); });
  record.def_property_readonly("source_context_epoch_id",
                               [](const Record& r) -> const std::string& { return r.source_context_epoch_id(); });
  record.def_property_readonly("transformer_identity",
                               [](const Record& r) -> const std::string& { return r.transformer_identity(); });
  record.def_property_readonly("input_artifact_ids",
                               [](const Record& r) -> const std::vector<std::string>& { return r.input_artifact_ids(); });
  record.def_property_readonly("output_artifact_ids", [](const Record& r) -> const std::vector<std::string>& {
    return r.output_artifact_ids();
  });
  record.def_property_readonly("preserved_required_artifact_ids", [](const Record& r) -> const std::vector<std::string>& {
    return r.preserved_required_artifact_ids();
  });
  // The id and canonical text come from the shared helper, as for the other ledger records.
  def_record_identity(record);

  // The lambda returns nothing, so a Python caller gets None when the call returns normally and
  // learns of a failure only through an exception.
  m.def("validate_context_transform_receipt", [](const Record& receipt, const ContextEpoch& epoch,
                                                 const Artifacts& inputs, const Artifacts& outputs) {
    validate_context_transform_receipt(receipt, epoch, inputs, outputs);
  });
}

}  // namespace quillmar::pybind
