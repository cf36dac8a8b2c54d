#pragma once
// Registration pieces of the long-term store and definition checks, called by init_store in order.
#include "common.hpp"
#include "quillmar_core/graph/graph_engine.hpp"

namespace quillmar::pybind {

void bind_store_item(py::module_& m);
void bind_store(py::module_& m);
void bind_in_memory_store(py::module_& m);
void bind_diagnostic(py::module_& m);
void bind_validation_report(py::module_& m);
void bind_validate(py::module_& m);
void bind_upgrade_topology(py::module_& m);

// GraphEngine.set_store and GraphEngine.get_store, added to the engine class where its
// registration order places them (right after `run`).
void bind_engine_store_methods(py::class_<graph::GraphEngine, std::shared_ptr<graph::GraphEngine>>& cls);

}  // namespace quillmar::pybind
