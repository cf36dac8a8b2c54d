#pragma once
// Per-call overrides of what a run uses; empty members mean the engine's own.
#include <memory>

#include "quillmar_core/graph/store.hpp"
#include "quillmar_core/graph/lifecycle.hpp"

namespace quillmar::graph {

struct RunResources {
  std::shared_ptr<Store> store;
  std::shared_ptr<LifecycleListener> lifecycle;
};

}  // namespace quillmar::graph
