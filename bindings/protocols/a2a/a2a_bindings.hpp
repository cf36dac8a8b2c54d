#pragma once
// The binding functions of the a2a submodule, called by init_a2a in this order, and the list-member
// helpers the records share.
#include <vector>

#include "common.hpp"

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

// Replaces `items` by `replacement`. Views read before still point into the old storage, so it is
// moved (not freed) into a holder that lives as long as `owner`: those views stay safe, detached
// from the record.
template <typename Item>
void replace_elements(std::vector<Item>& items, std::vector<Item> replacement, py::handle owner) {
  if (items.capacity() != 0) {
    auto* retired = new std::vector<Item>(std::move(items));
    py::capsule holder(retired, [](void* storage) { delete static_cast<std::vector<Item>*>(storage); });
    py::detail::keep_alive_impl(owner, holder);
  }
  items = std::move(replacement);
}

}  // namespace quillmar::pybind
