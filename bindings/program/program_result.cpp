/*
 * Exposes a program result to Python: parse builds one from text, read-only properties read its
 * fields, and serialize_canonical writes it back out. JSON-valued data, the output and the failure
 * witness, is converted to native Python objects on each read, and the failure is flattened into a
 * plain dict.
 */
#include "program/program_bindings.hpp"
#include "quillmar_program/result.hpp"

namespace quillmar::pybind {

namespace {

// Returns None when the result has no failure; otherwise a dict with the keys code, message,
// operation_id, core_node, attempts and witness, in that insertion order, with attempts as an int
// and witness converted from JSON.
py::object failure_view(const program::ProgramResult& result) {
  std::optional<program::ProgramFailure> failure = result.failure();
  if (!failure) return py::none();
  py::object witness = json_to_py(failure->witness);
  py::int_ attempts(failure->attempts);
  py::str core_node(failure->core_node);
  py::str operation_id(failure->operation_id);
  py::str message(failure->message);
  py::str code(failure->code);
  py::dict out;
  out["code"] = code;
  out["message"] = message;
  out["operation_id"] = operation_id;
  out["core_node"] = core_node;
  out["attempts"] = attempts;
  out["witness"] = witness;
  return std::move(out);
}

}  // namespace

void bind_program_result(py::module_& m) {
  using program::ProgramResult;
  py::class_<ProgramResult>(m, "ProgramResult")
      .def_static("parse", [](std::string_view text) { return ProgramResult::parse(text); })
      .def_property_readonly("id", &ProgramResult::id)
      .def_property_readonly("status", &ProgramResult::status)
      .def_property_readonly("run_id", &ProgramResult::run_id)
      .def_property_readonly("program_version_id", &ProgramResult::program_version_id)
      .def_property_readonly("output", [](const ProgramResult& r) { return json_to_py(r.output()); })
      .def_property_readonly("usage", &ProgramResult::usage)
      .def_property_readonly("remaining_budget", &ProgramResult::remaining_budget)
      .def_property_readonly("execution_trace", &ProgramResult::execution_trace)
      .def_property_readonly("failure", &failure_view)
      .def("serialize_canonical", &ProgramResult::serialize_canonical);
}

}  // namespace quillmar::pybind
