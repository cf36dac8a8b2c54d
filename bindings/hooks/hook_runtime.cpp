/*
 * Registers the HookRuntime handle type and maps the engine's HookBoundaryBlocked error to a
 * Python exception.
 */
#include "common.hpp"
#include "hooks/hooks.hpp"
#include "module/held_objects.hpp"
#include "quillmar_core/hooks/hook_runtime.hpp"

namespace quillmar::pybind {

// The shared_ptr holder matches the shared_ptr<HookRuntime> that make_python_hook_runtime returns.
void bind_hook_runtime(py::module_& m) { py::class_<HookRuntime, std::shared_ptr<HookRuntime>>(m, "HookRuntime", collected_by_gc()); }

void register_hook_boundary_blocked(py::module_& m) {
  // The Python class derives from Exception.
  py::register_exception<HookBoundaryBlocked>(m, "HookBoundaryBlocked", PyExc_Exception);
}

}  // namespace quillmar::pybind
