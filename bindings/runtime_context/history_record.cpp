/*
 * Exposes the runtime history record to Python in two forms. The first is a mutable data struct
 * whose fields are read and written directly. The second is an immutable record, built from that
 * data through create or parse and read only through accessors. The data's message is handed out
 * as a view into the struct, while the record's message comes back as a copy. source_payload is
 * converted between JSON and Python objects on every read and write.
 */
#include "quillmar_core/runtime_context/history_record.hpp"
#include "runtime_context/runtime_context_bindings.hpp"

namespace quillmar::pybind {

void bind_history_record(py::module_& m) {
  using Data = RuntimeHistoryRecordData;
  py::class_<Data> data(m, "RuntimeHistoryRecordData");
  data.def(py::init<>());
  data.def_readwrite("feed_id", &Data::feed_id);
  data.def_readwrite("sequence", &Data::sequence);
  data.def_readwrite("message_id", &Data::message_id);
  data.def_readwrite("trust", &Data::trust);
  // A view of the record's own message; assigning copies a message in.
  data.def_property(
      "message", [](Data& d) -> ChatMessage& { return d.message; },
      [](Data& d, const ChatMessage& message) {
        // The copy is taken before detach_views_inside runs on d.message, so an incoming message
        // that refers to d.message itself is read before that call can affect it.
        ChatMessage copy = message;
        detach_views_inside(d.message);
        d.message = std::move(copy);
      });
  data.def_property(
      "source_payload", [](const Data& d) { return d.source_payload ? json_to_py(*d.source_payload) : py::none(); },
      [](Data& d, const py::object& value) {
        // Assigning None empties the optional, so the getter returns None again; any other object
        // is stored as its JSON conversion.
        if (value.is_none()) {
          d.source_payload.reset();
        } else {
          d.source_payload = py_to_json(value);
        }
      });
  data.def_readwrite("source_media_type", &Data::source_media_type);
  data.def_readwrite("predecessor_id", &Data::predecessor_id);

  using Record = RuntimeHistoryRecord;
  py::class_<Record> record(m, "RuntimeHistoryRecord");
  // create takes the data and parse takes canonical text, with no other inputs needed.
  def_record_factories<Data>(record);
  record.def_property_readonly("feed_id", [](const Record& r) -> const std::string& { return r.feed_id(); });
  record.def_property_readonly("sequence", [](const Record& r) { return r.sequence(); });
  record.def_property_readonly("message_id", [](const Record& r) -> const std::string& { return r.message_id(); });
  record.def_property_readonly("trust", [](const Record& r) { return r.trust(); });
  // A copy: the record never changes, so no writable view of its message is handed out.
  record.def_property_readonly("message", [](const Record& r) { return r.message(); });
  record.def_property_readonly("predecessor_id",
                               [](const Record& r) -> const std::optional<std::string>& { return r.predecessor_id(); });
  def_record_identity(record);
}

}  // namespace quillmar::pybind
