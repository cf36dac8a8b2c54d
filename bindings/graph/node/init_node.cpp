/*
 * Defines the scope check shared by every lent object and registers all of the node-API bindings
 * on the module.
 */
#include "common.hpp"
#include "graph/node/node_api.hpp"

namespace quillmar::pybind {

void require_open(const CallScope& scope, const char* what) {
  // A closed scope means the engine call that lent the object has returned; the message starts
  // with the object's name, for example "GraphState is only valid...".
  if (!scope.open)
    throw std::runtime_error(std::string(what) +
                             " is only valid during the call that received it; it was used after that call "
                             "returned. Copy what you need (for example state.serialize()) while the call runs.");
}

void init_node(py::module_& m) {
  bind_graph_state(m);
  bind_node_result(m);
  bind_cancel_token(m);
  bind_run_context(m);
  bind_node_input(m);
  bind_node_factory(m);
  bind_abandoned_calls(m);
}

}  // namespace quillmar::pybind
