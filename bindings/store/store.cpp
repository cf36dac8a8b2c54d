/*
 * Exposes the abstract Store to Python so it can be subclassed. PyStore routes each virtual store
 * operation, called from any engine thread, to the Python method of the same name. The bound
 * methods let Python call any Store, native or Python, with JSON-converted values. Each forwarded
 * call goes through call_python, takes the interpreter lock, looks up the override and casts its
 * result back to the C++ return type. A subclass that lacks a method fails with a pure-virtual
 * error.
 */
#include "argument_errors.hpp"
#include "common.hpp"
#include "quillmar_core/graph/store.hpp"
#include "module/python_entry.hpp"
#include "store/store_bindings.hpp"

namespace quillmar::pybind {

using graph::Store;
using graph::StoreItem;
using Namespace = std::vector<std::string>;

namespace {

// Lets a Python subclass of Store serve the engine: every operation takes the interpreter lock on
// whatever engine thread calls it and forwards to the Python method of the same name.
class PyStore : public Store {
 public:
  using Store::Store;

  void put(const Namespace& ns, const std::string& key, const json& value) override {
    // json_to_py builds a Python object, so the value is converted inside the lambda, while the
    // lock is held.
    forward<void>("put", [&](const py::function& f) { return call_from_engine(f, ns, key, json_to_py(value)); });
  }
  std::optional<StoreItem> get(const Namespace& ns, const std::string& key) override {
    // The Python get must return something castable to optional<StoreItem>, such as None or a
    // StoreItem.
    return forward<std::optional<StoreItem>>("get", [&](const py::function& f) { return call_from_engine(f, ns, key); });
  }
  std::vector<StoreItem> search(const Namespace& ns_prefix, int limit) override {
    return forward<std::vector<StoreItem>>("search",
                                           [&](const py::function& f) { return call_from_engine(f, ns_prefix, limit); });
  }
  void delete_item(const Namespace& ns, const std::string& key) override {
    forward<void>("delete_item", [&](const py::function& f) { return call_from_engine(f, ns, key); });
  }
  std::vector<Namespace> list_namespaces(const Namespace& prefix) override {
    return forward<std::vector<Namespace>>("list_namespaces",
                                           [&](const py::function& f) { return call_from_engine(f, prefix); });
  }

 private:
  // call(method) under the lock, its result cast to Result.
  template <class Result, class Call>
  Result forward(const char* name, Call&& call) {
    return call_python([&]() -> Result {
      // The lock is taken inside the callable, so it covers the lookup, the call and the cast
      // back.
      PythonLock gil;
      // get_override returns an empty function when the Python class does not define this name
      // itself. A subclass that skips a method therefore fails here, instead of calling back into
      // the bound Store method, which would re-enter this override.
      py::function method = py::get_override(static_cast<const Store*>(this), name);
      if (!method) py::pybind11_fail("Tried to call pure virtual function \"Store::" + std::string(name) + "\"");
      py::object result = call(method);
      // For void there is nothing to convert. Otherwise cast_safe converts the result and raises a
      // cast error if the Python method returned the wrong type.
      if constexpr (!std::is_void_v<Result>) return py::detail::cast_safe<Result>(std::move(result));
    });
  }
};

constexpr const char* kStoreDoc =
    "Cross-thread long-term memory, namespaced key/value.\n\nWhere a checkpoint remembers one conversation, a Store "
    "remembers the user across all of them. Install one with ``engine.set_store(store)``; node bodies then reach it "
    "through ``input.ctx.store``.\n\nAbstract \xE2\x80\x94 use InMemoryStore, or subclass this to back it with a "
    "database.";

}  // namespace

void bind_store(py::module_& m) {
  // Store is held by shared_ptr<Store>, the same holder load_store converts to for set_store.
  // PyStore is the alias class pybind11 builds for Python subclasses.
  auto cls = py::class_<Store, PyStore, std::shared_ptr<Store>>(m, "Store", kStoreDoc)
      .def(py::init<>())
      .def(
          "put",
          [](Store& store, const Namespace& ns, const std::string& key, py::object value) {
            // On a Python subclass this reaches PyStore::put, which converts back with json_to_py,
            // so the override receives a rebuilt object, not the caller's.
            store.put(ns, key, py_to_json(value));
          },
          py::arg("ns"), py::arg("key"), py::arg("value"))
      .def(
          "get", [](Store& store, const Namespace& ns, const std::string& key) { return store.get(ns, key); },
          py::arg("ns"), py::arg("key"))
      .def(
          "search", [](Store& store, const Namespace& ns_prefix, int limit) { return store.search(ns_prefix, limit); },
          py::arg("ns_prefix"), py::arg("limit") = 100)
      .def(
          "delete_item", [](Store& store, const Namespace& ns, const std::string& key) { store.delete_item(ns, key); },
          py::arg("ns"), py::arg("key"))
      .def(
          "list_namespaces", [](Store& store, const Namespace& prefix) { return store.list_namespaces(prefix); },
          py::arg("prefix") = py::list());
  explain_unencodable_arguments(cls, {"put", "get", "search", "delete_item", "list_namespaces"});
}

}  // namespace quillmar::pybind
