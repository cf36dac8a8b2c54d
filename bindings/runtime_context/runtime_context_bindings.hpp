#pragma once
// Registration pieces of the runtime-context ledger, called by init_runtime_context in order, and
// the helpers they share.
#include <string>

#include "common.hpp"
#include "quillmar_core/runtime_context/completion_request.hpp"
#include "quillmar_core/runtime_context/context_epoch.hpp"

namespace quillmar::pybind {

void bind_runtime_context_enums(py::module_& m);
void bind_history_record(py::module_& m);
void bind_context_artifact(py::module_& m);
void bind_context_epoch(py::module_& m);
void bind_assembly_receipt(py::module_& m);
void bind_context_store_values(py::module_& m);
void bind_context_stores(py::module_& m);
void bind_context_requirements(py::module_& m);
void bind_transform_receipt(py::module_& m);
void bind_context_budget_blocked(py::module_& m);
void bind_runtime_turn_assembler(py::module_& m);
void bind_dispatch_receipts(py::module_& m);
void bind_dispatch_receipt_stores(py::module_& m);
void bind_controlled_provider(py::module_& m);
void bind_runtime_interposition_controller(py::module_& m);
void bind_strict_runtime_profile(py::module_& m);

// activate (positional only), clear and the read-only `active` of a controller or profile.
template <class Target, class... Options>
void def_activation(py::class_<Target, Options...>& cls) {
  cls.def(
         "activate",
         [](Target& target, std::string owner_id, const ContextEpoch& epoch) { target.activate(std::move(owner_id), epoch); },
         py::arg("owner_id"), py::arg("epoch").none(false), py::pos_only())
      .def("clear", &Target::clear)
      .def_property_readonly("active", &Target::active);
}

// The engine request of a turn: streamed with `on_chunk` when `stream` is set, else collected
// (and `on_chunk` is never called).
inline CompletionRequest make_completion_request(CompletionParams params, bool stream, ChunkCallback on_chunk) {
  if (stream) return CompletionRequest::stream(std::move(params), std::move(on_chunk));
  return CompletionRequest::collect(std::move(params));
}

// The static create(data) and parse(text) of a record made from its data alone.
template <class Data, class Record, class... Options>
void def_record_factories(py::class_<Record, Options...>& cls) {
  cls.def_static("create", [](const Data& data) { return Record::create(data); });
  cls.def_static("parse", [](std::string_view text) { return Record::parse(text); });
}

// The members every immutable ledger record ends with: its id and its canonical text.
template <class Record, class... Options>
void def_record_identity(py::class_<Record, Options...>& cls) {
  cls.def_property_readonly("id", [](const Record& record) -> const std::string& { return record.id(); });
  cls.def("serialize_canonical", [](const Record& record) { return record.serialize_canonical(); });
}

}  // namespace quillmar::pybind
