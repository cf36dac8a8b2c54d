/*
 * Exposes the in-memory store to Python as a Store subclass. It has its own put, get, search,
 * delete_item, list_namespaces and len. Values are converted to JSON on the way in, and get hands
 * back a whole StoreItem or None.
 */
#include "argument_errors.hpp"
#include "common.hpp"
#include "quillmar_core/store/in_memory_store.hpp"
#include "store/store_bindings.hpp"

namespace quillmar::pybind {

using graph::InMemoryStore;
using graph::Store;
using Namespace = std::vector<std::string>;

void bind_in_memory_store(py::module_& m) {
  // Every method calls through the Store interface.
  auto cls = py::class_<InMemoryStore, Store, std::shared_ptr<InMemoryStore>>(
      m, "InMemoryStore", "Reference Store: everything in a process-lifetime map, thread-safe.")
      .def(py::init<>())
      .def(
          "put",
          [](InMemoryStore& self, const Namespace& ns, const std::string& key, py::object value) {
            // The value is converted before the call, so a value that py_to_json cannot encode
            // fails before the store is touched.
            static_cast<Store&>(self).put(ns, key, py_to_json(value));
          },
          py::arg("ns"), py::arg("key"), py::arg("value"), "Write a value. Overwrites whatever was there.")
      .def(
          "get",
          [](InMemoryStore& self, const Namespace& ns, const std::string& key) -> py::object {
            auto item = static_cast<Store&>(self).get(ns, key);
            // An empty optional becomes None. Otherwise the found item is moved into a StoreItem
            // object, so callers get the namespace, key and timestamps as well as the value.
            if (!item) return py::none();
            return py::cast(std::move(*item));
          },
          py::arg("ns"), py::arg("key"),
          "Read a value. Returns None when there is nothing there \xE2\x80\x94 absence is an answer, not an error.")
      .def(
          "search",
          [](InMemoryStore& self, const Namespace& ns_prefix, int limit) {
            // limit defaults to 100 and is passed on unchanged, so the store alone decides how
            // zero or negative limits behave.
            return static_cast<Store&>(self).search(ns_prefix, limit);
          },
          py::arg("ns_prefix"), py::arg("limit") = 100,
          "Every item whose namespace starts with this prefix. ``search([\"users\"])`` finds everything under every "
          "user.")
      .def(
          "delete_item",
          [](InMemoryStore& self, const Namespace& ns, const std::string& key) {
            static_cast<Store&>(self).delete_item(ns, key);
          },
          py::arg("ns"), py::arg("key"))
      .def(
          "list_namespaces",
          [](InMemoryStore& self, const Namespace& prefix) { return static_cast<Store&>(self).list_namespaces(prefix); },
          py::arg("prefix") = py::list(), "Namespaces that currently hold at least one item.")
      .def("__len__", [](const InMemoryStore& self) { return self.size(); });
  // The five methods that take namespaces, keys or values are listed; __len__ takes no arguments
  // and is left out.
  explain_unencodable_arguments(cls, {"put", "get", "search", "delete_item", "list_namespaces"});
}

}  // namespace quillmar::pybind
