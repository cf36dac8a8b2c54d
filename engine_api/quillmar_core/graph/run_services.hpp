#pragma once
// Engine-level collaborators a run hands to its nodes: the seams for tools, hooks and providers.
#include <memory>

#include "quillmar_core/graph/lifecycle.hpp"
#include "quillmar_core/tool_gate.hpp"

namespace quillmar {
class ToolExecutionController;
class HookRuntime;
class RuntimeInterpositionController;
}  // namespace quillmar

namespace quillmar::graph {

struct RunServices {
  ToolGate tool_gate;                                               // empty: no gate
  std::shared_ptr<ToolExecutionController> tool_execution_controller;  // empty: process default
  std::shared_ptr<HookRuntime> hook_runtime;
  std::shared_ptr<RuntimeInterpositionController> runtime_interposition;  // empty: direct calls
  std::shared_ptr<LifecycleListener> lifecycle;                     // empty: nobody listens
};

}  // namespace quillmar::graph
