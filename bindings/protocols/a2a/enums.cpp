/*
 * Registers the two A2A enums in the a2a submodule: TaskState with nine lifecycle values including
 * Unknown, and Role with User and Agent. Python compares task states against these members, and
 * Task.state returns one.
 */
#include "common.hpp"
#include "protocols/a2a/a2a_bindings.hpp"
#include "quillmar_a2a/records.hpp"

namespace quillmar::pybind {

void bind_a2a_enums(py::module_& a2a) {
  using quillmar::a2a::Role;
  using quillmar::a2a::TaskState;
  py::enum_<TaskState>(a2a, "TaskState", "Lifecycle state of a Task. Spec \xC2\xA7 6.3 (kebab-case strings on the wire).")
      .value("Submitted", TaskState::Submitted)
      .value("Working", TaskState::Working)
      .value("InputRequired", TaskState::InputRequired)
      .value("Completed", TaskState::Completed)
      .value("Canceled", TaskState::Canceled)
      .value("Failed", TaskState::Failed)
      .value("Rejected", TaskState::Rejected)
      .value("AuthRequired", TaskState::AuthRequired)
      .value("Unknown", TaskState::Unknown);
  py::enum_<Role>(a2a, "Role", "Sender of a Message: user (the calling agent) or agent (this agent).")
      .value("User", Role::User)
      .value("Agent", Role::Agent);
}

}  // namespace quillmar::pybind
