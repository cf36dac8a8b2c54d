/*
 * Binds HookPredicate, a recursive record. Its children are shown as views into the stored vector,
 * and replacing them detaches those views first.
 */
#include "common.hpp"
#include "graph/values/graph_values.hpp"
#include "hooks/hooks.hpp"

namespace quillmar::pybind {

void bind_hook_predicate(py::module_& m) {
  py::class_<HookPredicate> cls(m, "HookPredicate");
  cls.def(py::init<>())
      .def_readwrite("kind", &HookPredicate::kind)
      .def_readwrite("field", &HookPredicate::field)
      .def_readwrite("pointer", &HookPredicate::pointer)
      .def_property("value", &get_json_field_after_word_and_string<HookPredicate, &HookPredicate::value>,
                    &set_json_data_from_py<HookPredicate, &HookPredicate::value>)
      .def_property(
          "children",
          [](py::object self) {
            // A new list whose items are views of the stored children, each keeping `self` alive.
            HookPredicate& predicate = self.cast<HookPredicate&>();
            // Each read builds a new list, so appending to or removing from it leaves the stored
            // children unchanged; only edits made through the item views reach them.
            py::list items;
            for (HookPredicate& child : predicate.children)
              items.append(py::cast(&child, py::return_value_policy::reference_internal, self));
            return items;
          },
          [](HookPredicate& predicate, std::vector<HookPredicate> children) {
            // Assigning the vector destroys the elements that earlier child views point to, so
            // those views are detached before the assignment.
            detach_views_inside(predicate);
            predicate.children = std::move(children);
          });
}

}  // namespace quillmar::pybind
