/*
 * Builds the a2a Python submodule and fills it by calling each a2a binding function once, with the
 * enums, Part and Message registered before the task, card and client bindings.
 */
#include "protocols/a2a/a2a_bindings.hpp"
#include "protocols/submodule.hpp"

namespace quillmar::pybind {

void init_a2a(py::module_& m) {
  py::module_ a2a = make_protocol_submodule(
      m, "a2a",
      "Agent-to-Agent protocol \xE2\x80\x94 call remote agents via JSON-RPC over Streamable HTTP. AgentCard discovery, "
      "message/send, tasks/get, tasks/cancel. Spec: https://a2a-protocol.org/latest/specification/");
  bind_a2a_enums(a2a);
  bind_a2a_part(a2a);
  bind_a2a_message(a2a);
  bind_a2a_task(a2a);
  bind_a2a_agent_card(a2a);
  bind_a2a_client(a2a);
}

}  // namespace quillmar::pybind
