#pragma once
// A read-write Python property over a record's JSON member.
#include "common.hpp"

namespace quillmar::pybind {

// Reading converts the member into a new Python object every time; writing accepts any object,
// converts it first (a failed conversion leaves the member as it was) and replaces the member.
template <class Record, class... Options>
void def_json_property(py::class_<Record, Options...>& cls, const char* name, json Record::*member) {
  cls.def_property(
      name, [member](const Record& record) { return json_to_py(record.*member); },
      [member](Record& record, py::object value) {
        json converted = py_to_json(value);
        value = py::object();
        record.*member = std::move(converted);
      });
}

}  // namespace quillmar::pybind
