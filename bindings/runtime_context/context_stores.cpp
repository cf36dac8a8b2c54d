/*
 * Binds the context store hierarchy, all held by shared_ptr: the abstract ContextStore,
 * DurableContextStore beneath it, and two concrete stores, one in memory and one backed by SQLite.
 * def_store_operations attaches six Python methods to a class, and each method forwards to the C++
 * member of the same name with the arguments unchanged.
 */
#include "quillmar_core/runtime_context/in_memory_context_store.hpp"
#include "quillmar_sqlite/sqlite_context_store.hpp"
#include "runtime_context/runtime_context_bindings.hpp"

namespace quillmar::pybind {
namespace {

// The six store operations, bound without argument names on `cls` (self typed as Store). They
// run with the interpreter lock held; no store calls back into Python.
template <class Store, class... Options>
void def_store_operations(py::class_<Store, Options...>& cls) {
  // expected_head is optional; passing None sends an empty optional.
  cls.def("append_history",
          [](Store& store, const ContextStoreFeed& feed, const RuntimeHistoryRecord& record,
             const std::optional<std::string>& expected_head) { return store.append_history(feed, record, expected_head); });
  cls.def("history_head", [](const Store& store, const ContextStoreFeed& feed) { return store.history_head(feed); });
  cls.def("snapshot_history", [](const Store& store, const ContextStoreFeed& feed, std::uint64_t from_sequence,
                                 std::uint64_t through_sequence) {
    return store.snapshot_history(feed, from_sequence, through_sequence);
  });
  cls.def("hydrate_history",
          [](const Store& store, const ContextHistoryRange& range) { return store.hydrate_history(range); });
  cls.def("put_artifact", [](Store& store, std::string_view owner_id, const ContextArtifact& artifact) {
    return store.put_artifact(owner_id, artifact);
  });
  cls.def("get_artifact", [](const Store& store, std::string_view owner_id, std::string_view artifact_id) {
    return store.get_artifact(owner_id, artifact_id);
  });
}

}  // namespace

void bind_context_stores(py::module_& m) {
  py::class_<ContextStore, std::shared_ptr<ContextStore>> store(m, "ContextStore");
  // Binding the operations on the base lets Python call them on any object whose class derives
  // from ContextStore.
  def_store_operations(store);

  py::class_<DurableContextStore, ContextStore, std::shared_ptr<DurableContextStore>>(m, "DurableContextStore");

  py::class_<InMemoryContextStore, ContextStore, std::shared_ptr<InMemoryContextStore>> in_memory(
      m, "InMemoryContextStore");
  in_memory.def(py::init<>());
  // The operations are bound a second time with self typed as InMemoryContextStore.
  // SQLiteContextStore gets no copy of its own and reaches them through DurableContextStore and
  // then ContextStore.
  def_store_operations(in_memory);

  // The only argument is database_path, passed as a string to the SQLiteContextStore constructor.
  py::class_<SQLiteContextStore, DurableContextStore, std::shared_ptr<SQLiteContextStore>>(m, "SQLiteContextStore")
      .def(py::init<std::string>(), py::arg("database_path"));
}

}  // namespace quillmar::pybind
