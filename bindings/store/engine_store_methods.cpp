/*
 * Adds set_store and get_store to the graph engine's Python class. set_store converts the Python
 * argument to a native Store pointer and also keeps the Python object on the engine.
 */
#include "common.hpp"
#include "store/store_bindings.hpp"

namespace quillmar::pybind {

using graph::GraphEngine;
using graph::Store;

namespace {

std::shared_ptr<Store> load_store(const py::object& store) {
  // None becomes a null pointer, which is handed to set_store.
  if (store.is_none()) return nullptr;
  py::detail::make_caster<std::shared_ptr<Store>> caster;
  // The true flag allows implicit conversions; an object that still cannot become a Store is
  // reported through throw_cast_error.
  if (!caster.load(store, true)) throw_cast_error(store);
  return py::detail::cast_op<std::shared_ptr<Store>>(std::move(caster));
}

}  // namespace

void bind_engine_store_methods(py::class_<GraphEngine, std::shared_ptr<GraphEngine>>& cls) {
  cls.def(
         "set_store",
         [](py::object self, py::object store) {
           // The engine owns the native store; `_pystore` keeps a Python subclass's methods reachable.
           std::shared_ptr<Store> native = load_store(store);
           self.cast<GraphEngine&>().set_store(std::move(native));
           // This is assigned only after set_store returns, so a failed conversion or install
           // leaves the previous _pystore in place; passing None stores None.
           self.attr("_pystore") = store;
         },
         py::arg("store"),
         "Install the long-term memory the graph's nodes will see at ``input.ctx.store``.\n\nA checkpoint remembers "
         "one conversation; a Store remembers the user across all of them (issue #97).")
      .def(
          "get_store", [](const GraphEngine& engine) { return engine.get_store(); },
          "The Store installed with set_store(), or None.");
}

}  // namespace quillmar::pybind
