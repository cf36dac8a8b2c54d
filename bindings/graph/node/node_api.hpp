#pragma once
// The node-authoring API: engine objects lent to Python for one call, and the Python node adapter.
#include <memory>

#include "common.hpp"
#include "quillmar_core/graph/graph_node.hpp"
#include "quillmar_core/graph/graph_state.hpp"
#include "quillmar_core/graph/node_input.hpp"
#include "quillmar_core/graph/run_context.hpp"

namespace quillmar::pybind {

// Shared by every object lent to Python during one engine call into Python. The call closes it when
// it returns; a lent object that Python kept then refuses to be used instead of reaching memory the
// engine has freed. Read and written only under the interpreter lock.
struct CallScope {
  bool open = true;
};

// Closes the scope when the call that opened it ends, however it ends. Destroy under the lock.
class CallScopeGuard {
 public:
  CallScopeGuard() : scope_(std::make_shared<CallScope>()) {}
  ~CallScopeGuard() { scope_->open = false; }
  CallScopeGuard(const CallScopeGuard&) = delete;
  CallScopeGuard& operator=(const CallScopeGuard&) = delete;
  const std::shared_ptr<CallScope>& scope() const { return scope_; }

 private:
  std::shared_ptr<CallScope> scope_;
};

// Throws RuntimeError naming `what` when its scope has closed.
void require_open(const CallScope& scope, const char* what);

// The Python GraphState, NodeInput and RunContext: views of engine objects for one call.
struct LentGraphState {
  const graph::GraphState* state;
  std::shared_ptr<CallScope> scope;
  const graph::GraphState& get() const {
    require_open(*scope, "GraphState");
    return *state;
  }
};

struct LentRunContext {
  const graph::RunContext* ctx;
  std::shared_ptr<CallScope> scope;
  const graph::RunContext& get() const {
    require_open(*scope, "RunContext");
    return *ctx;
  }
};

struct LentNodeInput {
  const graph::NodeInput* input;
  std::shared_ptr<CallScope> scope;
  const graph::NodeInput& get() const {
    require_open(*scope, "NodeInput");
    return *input;
  }
};

// The module as the package names it (quillmar_engine._quillmar), where the Python registries of
// node factories, reducers and conditions live, taken from sys.modules when it is loaded already.
py::object package_module();
// The registry dict `name` of `module`, or a dict() copy of whatever else that attribute holds.
py::dict registry_dict(const py::handle& module, const char* name);
// The callable under `name` in the package module's registry dict `registry`; null when absent.
py::object registry_entry(const char* registry, const std::string& name);

// Wraps a Python node object (normally a quillmar_engine.GraphNode) as an engine node.
std::unique_ptr<graph::GraphNode> make_python_node(py::object node);

void bind_graph_state(py::module_& m);
void bind_node_result(py::module_& m);
void bind_cancel_token(py::module_& m);
void bind_run_context(py::module_& m);
void bind_node_input(py::module_& m);
void bind_node_factory(py::module_& m);
void bind_abandoned_calls(py::module_& m);

}  // namespace quillmar::pybind
