#include "common.hpp"
#include "hooks/hooks.hpp"
#include "module/registration.hpp"
#include "module/shutdown.hpp"
#include "quillmar_core/hooks/hook_executor.hpp"

namespace quillmar::pybind {

void init_hooks(py::module_& m) {
  bind_hook_vocabulary(m);
  bind_hook_predicate(m);
  bind_hook_input_mapper(m);
  bind_hook_definition_data(m);
  bind_hook_definition(m);
  bind_hook_runtime(m);
  register_hook_boundary_blocked(m);
  bind_create_hook_runtime(m);
  // Hook callbacks run on the engine's hook executor: its threads stop before the interpreter does.
  add_shutdown_hook(ShutdownStage::Pools, [](ShutdownClock::time_point deadline) { shut_down_hook_executor(deadline); });
}

}  // namespace quillmar::pybind
