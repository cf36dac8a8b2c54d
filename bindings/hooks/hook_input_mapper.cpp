/*
 * Binds HookInputMapper. All members except value_template are plain fields; value_template is
 * read and written through the JSON field helpers.
 */
#include "common.hpp"
#include "graph/values/graph_values.hpp"
#include "hooks/hooks.hpp"

namespace quillmar::pybind {

void bind_hook_input_mapper(py::module_& m) {
  py::class_<HookInputMapper> cls(m, "HookInputMapper");
  cls.def(py::init<>())
      .def_readwrite("kind", &HookInputMapper::kind)
      .def_readwrite("json_pointer", &HookInputMapper::json_pointer)
      .def_property("value_template",
                    &get_json_field_after_word_and_string<HookInputMapper, &HookInputMapper::value_template>,
                    &set_json_data_from_py<HookInputMapper, &HookInputMapper::value_template>)
      .def_readwrite("host_mapper_id", &HookInputMapper::host_mapper_id);
}

}  // namespace quillmar::pybind
