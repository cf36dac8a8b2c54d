#pragma once
// Per-call overrides of what a run uses; empty members mean the engine's own.
#include <memory>

#include "quillmar_core/graph/store.hpp"
#include "quillmar_core/graph/lifecycle.hpp"
#include "quillmar_core/json.hpp"

namespace quillmar::graph {

struct RunResources {
  std::shared_ptr<Store> store;
  std::shared_ptr<LifecycleListener> lifecycle;
  json checkpoint_metadata;  // not null: saved in every checkpoint of the run as metadata["program"]
};

}  // namespace quillmar::graph
