/*
 * Binds the provider dispatch receipt and its outcome receipt. Each is a mutable,
 * default-constructible Data type plus a read-only record built from it through
 * def_record_factories and given def_record_identity. The outcome record exposes every field of
 * its Data.
 */
#include "quillmar_core/runtime_context/dispatch_receipt.hpp"
#include "runtime_context/runtime_context_bindings.hpp"

namespace quillmar::pybind {

void bind_dispatch_receipts(py::module_& m) {
  using Data = ProviderDispatchReceiptData;
  // Python fills these fields and then passes the Data to one of the record factories.
  py::class_<Data>(m, "ProviderDispatchReceiptData")
      .def(py::init<>())
      .def_readwrite("dispatch_id", &Data::dispatch_id)
      .def_readwrite("provider_binding_identity", &Data::provider_binding_identity)
      .def_readwrite("assembly_receipt_id", &Data::assembly_receipt_id)
      .def_readwrite("normalized_request_digest", &Data::normalized_request_digest)
      .def_readwrite("model", &Data::model);

  using Record = ProviderDispatchReceipt;
  py::class_<Record> record(m, "ProviderDispatchReceipt");
  def_record_factories<Data>(record);
  // Of the five Data fields, only dispatch_id can be read back from a ProviderDispatchReceipt in
  // Python.
  record.def_property_readonly("dispatch_id", [](const Record& r) -> const std::string& { return r.dispatch_id(); });
  def_record_identity(record);

  using OutcomeData = ProviderDispatchOutcomeReceiptData;
  py::class_<OutcomeData>(m, "ProviderDispatchOutcomeReceiptData")
      .def(py::init<>())
      .def_readwrite("dispatch_id", &OutcomeData::dispatch_id)
      .def_readwrite("dispatch_receipt_id", &OutcomeData::dispatch_receipt_id)
      .def_readwrite("state", &OutcomeData::state)
      .def_readwrite("response_digest", &OutcomeData::response_digest)
      .def_readwrite("error", &OutcomeData::error);

  using Outcome = ProviderDispatchOutcomeReceipt;
  py::class_<Outcome> outcome(m, "ProviderDispatchOutcomeReceipt");
  def_record_factories<OutcomeData>(outcome);
  outcome.def_property_readonly("dispatch_id", [](const Outcome& o) -> const std::string& { return o.dispatch_id(); });
  outcome.def_property_readonly("dispatch_receipt_id",
                                [](const Outcome& o) -> const std::string& { return o.dispatch_receipt_id(); });
  outcome.def_property_readonly("state", [](const Outcome& o) { return o.state(); });
  outcome.def_property_readonly("response_digest",
                                [](const Outcome& o) -> const std::string& { return o.response_digest(); });
  outcome.def_property_readonly("error", [](const Outcome& o) -> const std::string& { return o.error(); });
  def_record_identity(outcome);
}

}  // namespace quillmar::pybind
