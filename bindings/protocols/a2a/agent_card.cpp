/*
 * Exposes the A2A agent card to Python as a read-only record: a default constructor, eleven fields
 * that Python can read but not assign, and a short repr.
 */
#include <string>

#include "common.hpp"
#include "protocols/a2a/a2a_bindings.hpp"
#include "quillmar_a2a/records.hpp"

namespace quillmar::pybind {

void bind_a2a_agent_card(py::module_& a2a) {
  using quillmar::a2a::AgentCard;
  py::class_<AgentCard>(a2a, "AgentCard",
                        "Discovery payload returned from /.well-known/agent-card.json. Names the agent, its endpoint, "
                        "capabilities, and skills.")
      .def(py::init<>())
      .def_readonly("name", &AgentCard::name)
      .def_readonly("description", &AgentCard::description)
      .def_readonly("url", &AgentCard::url)
      .def_readonly("version", &AgentCard::version)
      .def_readonly("protocol_version", &AgentCard::protocol_version)
      .def_readonly("preferred_transport", &AgentCard::preferred_transport)
      .def_readonly("default_input_modes", &AgentCard::default_input_modes)
      .def_readonly("default_output_modes", &AgentCard::default_output_modes)
      .def_readonly("streaming", &AgentCard::streaming)
      .def_readonly("push_notifications", &AgentCard::push_notifications)
      .def_readonly("skills", &AgentCard::skills)
      .def("__repr__", [](const AgentCard& card) {
        // Shows only the name, url and the number of skills, not the skills themselves; a card
        // named agent at url u with three skills prints <a2a.AgentCard name=agent url=u
        // skills=[3]>.
        return "<a2a.AgentCard name=" + card.name + " url=" + card.url + " skills=[" +
               std::to_string(card.skills.size()) + "]>";
      });
}

}  // namespace quillmar::pybind
