/*
 * Binds context epochs as a mutable ContextEpochData and a read-only ContextEpoch record built
 * from it through def_record_factories. The record has one getter for each of the nine Data
 * fields, so a value set on Data can be read back under the same name.
 */
#include "quillmar_core/runtime_context/context_epoch.hpp"
#include "runtime_context/runtime_context_bindings.hpp"

namespace quillmar::pybind {

void bind_context_epoch(py::module_& m) {
  using Data = ContextEpochData;
  py::class_<Data> data(m, "ContextEpochData");
  data.def(py::init<>());
  data.def_readwrite("run_id", &Data::run_id);
  data.def_readwrite("sequence", &Data::sequence);
  data.def_readwrite("predecessor_id", &Data::predecessor_id);
  data.def_readwrite("feed_id", &Data::feed_id);
  data.def_readwrite("raw_from_sequence", &Data::raw_from_sequence);
  data.def_readwrite("raw_through_sequence", &Data::raw_through_sequence);
  data.def_readwrite("raw_window_digest", &Data::raw_window_digest);
  data.def_readwrite("artifact_ids", &Data::artifact_ids);
  data.def_readwrite("guarantee_profile", &Data::guarantee_profile);

  using Record = ContextEpoch;
  py::class_<Record> record(m, "ContextEpoch");
  // The record has only getters, so changing an epoch means editing or copying its Data and
  // building a new record.
  def_record_factories<Data>(record);
  // String and vector getters return const references, but pybind11 copies them into a new Python
  // str or list on every read.
  record.def_property_readonly("run_id", [](const Record& r) -> const std::string& { return r.run_id(); });
  record.def_property_readonly("sequence", [](const Record& r) { return r.sequence(); });
  // predecessor_id is an optional string; an empty optional reaches Python as None and a present
  // one as str.
  record.def_property_readonly("predecessor_id",
                               [](const Record& r) -> const std::optional<std::string>& { return r.predecessor_id(); });
  record.def_property_readonly("feed_id", [](const Record& r) -> const std::string& { return r.feed_id(); });
  record.def_property_readonly("raw_from_sequence", [](const Record& r) { return r.raw_from_sequence(); });
  record.def_property_readonly("raw_through_sequence", [](const Record& r) { return r.raw_through_sequence(); });
  record.def_property_readonly("raw_window_digest",
                               [](const Record& r) -> const std::string& { return r.raw_window_digest(); });
  record.def_property_readonly("artifact_ids",
                               [](const Record& r) -> const std::vector<std::string>& { return r.artifact_ids(); });
  record.def_property_readonly("guarantee_profile", [](const Record& r) { return r.guarantee_profile(); });
  def_record_identity(record);
}

}  // namespace quillmar::pybind
