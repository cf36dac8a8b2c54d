#pragma once
// Lifecycle hooks: the vocabulary, the definition records, the Python-backed hook runtime and its
// exception type.
#include "common.hpp"
#include "quillmar_core/hooks/hook_definition.hpp"

namespace quillmar::pybind {

namespace live_views {

// A predicate's children may be shown as views (HookPredicate.children items).
template <>
struct Members<HookPredicate> {
  static void detach(HookPredicate& old, HookPredicate* copy) {
    live_views::detach(old.children, copy ? &copy->children : nullptr);
  }
  static void detach_inside(HookPredicate& predicate) {
    Members<std::vector<HookPredicate>>::detach_inside(predicate.children);
  }
};

}  // namespace live_views

void bind_hook_vocabulary(py::module_& m);
void bind_hook_predicate(py::module_& m);
void bind_hook_input_mapper(py::module_& m);
void bind_hook_definition_data(py::module_& m);
void bind_hook_definition(py::module_& m);
void bind_hook_runtime(py::module_& m);
void register_hook_boundary_blocked(py::module_& m);
void bind_create_hook_runtime(py::module_& m);

}  // namespace quillmar::pybind
