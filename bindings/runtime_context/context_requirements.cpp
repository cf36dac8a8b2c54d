/*
 * Exposes RuntimeContextRequirements as two mutable id lists; each read copies a list, so in-place
 * appends are lost and a new list must be assigned.
 */
#include "quillmar_core/runtime_context/assembly_receipt.hpp"
#include "runtime_context/runtime_context_bindings.hpp"

namespace quillmar::pybind {

void bind_context_requirements(py::module_& m) {
  py::class_<RuntimeContextRequirements>(m, "RuntimeContextRequirements")
      .def(py::init<>())
      .def_readwrite("required_artifact_ids", &RuntimeContextRequirements::required_artifact_ids)
      .def_readwrite("required_skill_artifact_ids", &RuntimeContextRequirements::required_skill_artifact_ids);
}

}  // namespace quillmar::pybind
