/*
 * Exposes StoreItem to Python as a small mutable record. Each property is read and replaced whole,
 * the value is converted between JSON and Python on every get and set, and timestamps are integer
 * milliseconds.
 */
#include "common.hpp"
#include "quillmar_core/graph/store.hpp"
#include "store/store_bindings.hpp"

namespace quillmar::pybind {

using graph::StoreItem;

void bind_store_item(py::module_& m) {
  py::class_<StoreItem>(m, "StoreItem",
                        "One item in the Store: its namespace, its key, its value, and when it was written.")
      .def(py::init<>())
      .def_property(
          "ns", [](const StoreItem& item) { return item.ns; },
          [](StoreItem& item, std::vector<std::string> ns) { item.ns = std::move(ns); },
          "Hierarchical namespace, e.g. [\"users\", \"u1\", \"prefs\"].")
      .def_property(
          "key", [](const StoreItem& item) { return item.key; },
          [](StoreItem& item, std::string key) { item.key = std::move(key); })
      .def_property(
          "value", [](const StoreItem& item) { return json_to_py(item.value); },
          [](StoreItem& item, py::object value) { item.value = py_to_json(value); })
      .def_property(
          "created_at", [](const StoreItem& item) { return item.created_at; },
          [](StoreItem& item, std::int64_t ms) { item.created_at = ms; }, "Unix epoch milliseconds.")
      .def_property(
          "updated_at", [](const StoreItem& item) { return item.updated_at; },
          [](StoreItem& item, std::int64_t ms) { item.updated_at = ms; }, "Unix epoch milliseconds.")
      .def("__repr__", [](const StoreItem& item) {
        std::string text = "<StoreItem ";
        // Example: ns ["users", "u1"] and key "k" give "<StoreItem /users/u1/k>"; an empty ns
        // gives "<StoreItem /k>".
        for (const auto& part : item.ns) text += "/" + part;
        return text + "/" + item.key + ">";
      });
}

}  // namespace quillmar::pybind
