/*
 * Binds three plain value types: a feed key passed to store calls, a head with a sequence and
 * record id, and a history range. All three are default-constructible and have writable fields.
 */
#include "quillmar_core/runtime_context/context_store.hpp"
#include "runtime_context/runtime_context_bindings.hpp"

namespace quillmar::pybind {

void bind_context_store_values(py::module_& m) {
  py::class_<ContextStoreFeed>(m, "ContextStoreFeed")
      .def(py::init<>())
      .def(py::init([](std::string owner_id, std::string feed_id) {
             return ContextStoreFeed{std::move(owner_id), std::move(feed_id)};
           }),
           py::arg("owner_id"), py::arg("feed_id"))
      .def_readwrite("owner_id", &ContextStoreFeed::owner_id)
      .def_readwrite("feed_id", &ContextStoreFeed::feed_id);

  py::class_<ContextStoreHead>(m, "ContextStoreHead")
      .def(py::init<>())
      .def_readwrite("sequence", &ContextStoreHead::sequence)
      .def_readwrite("record_id", &ContextStoreHead::record_id);

  // ContextHistoryRange has no argument constructor, so Python builds it empty and sets each field
  // it needs.
  py::class_<ContextHistoryRange>(m, "ContextHistoryRange")
      .def(py::init<>())
      .def_readwrite("owner_id", &ContextHistoryRange::owner_id)
      .def_readwrite("feed_id", &ContextHistoryRange::feed_id)
      .def_readwrite("from_sequence", &ContextHistoryRange::from_sequence)
      .def_readwrite("through_sequence", &ContextHistoryRange::through_sequence)
      .def_readwrite("digest", &ContextHistoryRange::digest)
      .def_readwrite("artifact_uri", &ContextHistoryRange::artifact_uri);
}

}  // namespace quillmar::pybind
