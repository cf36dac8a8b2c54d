#pragma once
// Graph values: the node context, channel writes, sends, commands, stream modes and events.
#include "common.hpp"

namespace quillmar::pybind {

// Getter and setter of a record's JSON member as a Python property (GraphEvent.data and the JSON
// fields of the hook records). The getter gives a new Python object on every read; the setter
// converts first, so a failed conversion leaves the member as it was.
template <typename Record, json Record::*Member>
py::object get_json_field_after_word_and_string(const Record& record) {
  return json_to_py(record.*Member);
}

template <typename Record, json Record::*Member>
void set_json_data_from_py(Record& record, py::object value) {
  json converted = py_to_json(value);
  value = py::object();
  record.*Member = std::move(converted);
}

void bind_node_context(py::module_& m);
void bind_channel_write(py::module_& m);
void bind_send(py::module_& m);
void bind_command(py::module_& m);
void bind_stream_mode(py::module_& m);
void bind_graph_event(py::module_& m);

}  // namespace quillmar::pybind
