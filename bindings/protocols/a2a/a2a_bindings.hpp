#pragma once
// The binding functions of the a2a submodule, called by init_a2a in this order, and the list-member
// helpers the records share.
#include <vector>

#include "common.hpp"
#include "quillmar_a2a/records.hpp"

namespace quillmar::pybind {

void bind_a2a_enums(py::module_& a2a);
void bind_a2a_part(py::module_& a2a);
void bind_a2a_message(py::module_& a2a);
void bind_a2a_task(py::module_& a2a);
void bind_a2a_agent_card(py::module_& a2a);
void bind_a2a_client(py::module_& a2a);

// A new list of views into `items`, each keeping `owner` (the Python object holding the list) alive.
template <typename Item>
py::list element_views(std::vector<Item>& items, py::handle owner) {
  py::list views;
  for (Item& item : items) views.append(py::cast(&item, py::return_value_policy::reference_internal, owner));
  return views;
}

// Replaces `items` by copies of `replacement`; views read before become owners of copies first.
template <typename Item>
void replace_elements(std::vector<Item>& items, std::vector<Item> replacement) {
  detach_views_inside(items);
  items = std::move(replacement);
}

namespace live_views {

// A message's parts may be shown as views.
template <>
struct Members<a2a::Message> {
  static void detach(a2a::Message& old, a2a::Message* copy) {
    live_views::detach(old.parts, copy ? &copy->parts : nullptr);
  }
  static void detach_inside(a2a::Message& message) { Members<std::vector<a2a::Part>>::detach_inside(message.parts); }
};

}  // namespace live_views

}  // namespace quillmar::pybind
