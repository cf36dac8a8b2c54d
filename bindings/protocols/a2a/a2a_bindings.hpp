#pragma once
// The binding functions of the a2a submodule, called by init_a2a in this order.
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
