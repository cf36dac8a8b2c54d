/*
 * Exposes A2A messages to Python with plain id and role access, a parts list served through
 * element_views, and optional task and context ids mapped to empty strings. Two helpers built on
 * pointers to members give both optional ids one shared read and write rule.
 */
#include <optional>
#include <string>

#include "common.hpp"
#include "protocols/a2a/a2a_bindings.hpp"
#include "quillmar_a2a/records.hpp"

namespace quillmar::pybind {
namespace {

using quillmar::a2a::Message;
using quillmar::a2a::Part;

// Optional ids read "" when absent; writing "" makes them absent.
auto optional_id_reader(std::optional<std::string> Message::*member) {
  return [member](const Message& message) { return (message.*member).value_or(std::string()); };
}

auto optional_id_writer(std::optional<std::string> Message::*member) {
  // Takes the value by copy so a non-empty one can be moved straight into the optional.
  return [member](Message& message, std::string value) {
    if (value.empty()) {
      (message.*member).reset();
    } else {
      message.*member = std::move(value);
    }
  };
}

}  // namespace

void bind_a2a_message(py::module_& a2a) {
  py::class_<Message>(a2a, "Message", "A single user-or-agent turn. `parts` is a list of Part fragments.")
      .def(py::init<>())
      .def_readwrite("message_id", &Message::message_id)
      .def_property(
          "role", [](const Message& message) { return message.role; },
          [](Message& message, quillmar::a2a::Role role) { message.role = role; })
      .def_property(
          "parts", [](py::object self) { return element_views(self.cast<Message&>().parts, self); },
          [](Message& self, std::vector<Part> parts) { replace_elements(self.parts, std::move(parts)); })
      .def_property("task_id", optional_id_reader(&Message::task_id), optional_id_writer(&Message::task_id))
      .def_property("context_id", optional_id_reader(&Message::context_id), optional_id_writer(&Message::context_id));
}

}  // namespace quillmar::pybind
