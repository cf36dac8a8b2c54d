#pragma once
#include "common.hpp"

namespace quillmar::pybind {

// Binds PostgresCheckpointStore and SqliteCheckpointStore. CheckpointStore is bound before it.
void bind_durable_checkpoint_stores(py::module_& m);

}  // namespace quillmar::pybind
