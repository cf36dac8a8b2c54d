#include "quillmar_core/runtime_context/context_budget_blocked.hpp"
#include "runtime_context/runtime_context_bindings.hpp"

namespace quillmar::pybind {

void bind_context_budget_blocked(py::module_& m) {
  // Created once per process; the translator raises it with the engine's message unchanged.
  py::register_exception<ContextBudgetBlocked>(m, "ContextBudgetBlocked", PyExc_Exception);
}

}  // namespace quillmar::pybind
