/*
 * Registers three program enums with the Python module as pybind11 enum types, so Python passes
 * and compares the same values the C++ program layer uses. Each Python member name matches its C++
 * enumerator; only the source-kind type gets a different Python name, ProgramSourceKind.
 */
#include "program/program_bindings.hpp"

namespace quillmar::pybind {

void bind_program_enums(py::module_& m) {
  using program::ExecutionGuarantee;
  using program::ProgramTerminalStatus;
  using program::SourceKind;
  py::enum_<SourceKind>(m, "ProgramSourceKind")
      .value("CanonicalJson", SourceKind::CanonicalJson)
      .value("CppBuilder", SourceKind::CppBuilder)
      .value("JavaScript", SourceKind::JavaScript);
  py::enum_<ExecutionGuarantee>(m, "ExecutionGuarantee")
      .value("Strict", ExecutionGuarantee::Strict)
      .value("Recorded", ExecutionGuarantee::Recorded)
      .value("Unmanaged", ExecutionGuarantee::Unmanaged);
  // Eight terminal statuses are exposed, one Python member per C++ enumerator, so scripts compare
  // against these members rather than strings.
  py::enum_<ProgramTerminalStatus>(m, "ProgramTerminalStatus")
      .value("Completed", ProgramTerminalStatus::Completed)
      .value("Interrupted", ProgramTerminalStatus::Interrupted)
      .value("Cancelled", ProgramTerminalStatus::Cancelled)
      .value("BudgetExhausted", ProgramTerminalStatus::BudgetExhausted)
      .value("TimedOut", ProgramTerminalStatus::TimedOut)
      .value("Failed", ProgramTerminalStatus::Failed)
      .value("AmbiguousEffect", ProgramTerminalStatus::AmbiguousEffect)
      .value("CheckpointIncompatible", ProgramTerminalStatus::CheckpointIncompatible);
}

}  // namespace quillmar::pybind
