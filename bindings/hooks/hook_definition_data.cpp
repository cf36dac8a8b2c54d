/*
 * Binds the HookDefinitionData record. Its scalar members are plain read-write fields. The
 * predicate and input_mapper members are read as views into the record and written by copy, with
 * views into the old value detached first.
 */
#include "common.hpp"
#include "hooks/hooks.hpp"

namespace quillmar::pybind {
namespace {

// A record member read as a view into the record and written by copy (None refused with TypeError).
template <class Member, Member HookDefinitionData::*field>
void def_record_member(py::class_<HookDefinitionData>& cls, const char* name) {
  // The getter returns a reference, so Python edits reach the stored member directly;
  // reference_internal ties the view's lifetime to the record.
  cls.def_property(
      name, [](HookDefinitionData& data) -> Member& { return data.*field; },
      [](HookDefinitionData& data, const Member& value) {
        // The copy is taken before detach_views_inside runs, since value may itself be a view into
        // the member being replaced.
        Member copy = value;
        detach_views_inside(data.*field);
        data.*field = std::move(copy);
      },
      py::return_value_policy::reference_internal);
}

}  // namespace

void bind_hook_definition_data(py::module_& m) {
  py::class_<HookDefinitionData> cls(m, "HookDefinitionData");
  cls.def(py::init<>())
      .def_readwrite("definition_id", &HookDefinitionData::definition_id)
      .def_readwrite("priority", &HookDefinitionData::priority)
      .def_readwrite("phase", &HookDefinitionData::phase)
      .def_readwrite("delivery", &HookDefinitionData::delivery)
      .def_readwrite("failure_mode", &HookDefinitionData::failure_mode)
      .def_readwrite("idempotency", &HookDefinitionData::idempotency)
      .def_readwrite("effect", &HookDefinitionData::effect)
      .def_readwrite("target_id", &HookDefinitionData::target_id)
      .def_readwrite("required_capabilities", &HookDefinitionData::required_capabilities);
  // These two members go through def_record_member instead of def_readwrite, so reads yield views
  // and not copies.
  def_record_member<HookPredicate, &HookDefinitionData::predicate>(cls, "predicate");
  def_record_member<HookInputMapper, &HookDefinitionData::input_mapper>(cls, "input_mapper");
}

}  // namespace quillmar::pybind
