/*
 * Exposes A2A tasks to Python: id and context_id are read-write, state is a read-only shortcut
 * into status, and history is served through element_views like Message.parts, given the Task's
 * Python object as owner. The repr shows the id and the state as text.
 */
#include <string>

#include "common.hpp"
#include "protocols/a2a/a2a_bindings.hpp"
#include "quillmar_a2a/records.hpp"

namespace quillmar::pybind {

void bind_a2a_task(py::module_& a2a) {
  using quillmar::a2a::Message;
  using quillmar::a2a::Task;
  py::class_<Task>(a2a, "Task",
                   "A unit of work tracked by the agent. `status.state` is the most useful field; `history` lists "
                   "every Message exchanged so far.")
      .def(py::init<>())
      .def_readwrite("id", &Task::id)
      .def_readwrite("context_id", &Task::context_id)
      .def_property_readonly(
          "state", [](const Task& task) { return task.status.state; },
          "Convenience: the TaskState (same as `task.status.state`).")
      .def_property(
          "history", [](py::object self) { return element_views(self.cast<Task&>().history, self); },
          [](Task& self, std::vector<Message> history) { replace_elements(self.history, std::move(history)); })
      .def("__repr__", [](const Task& task) {
        return "<a2a.Task id=" + task.id + " state=" + quillmar::a2a::task_state_to_string(task.status.state) + ">";
      });
}

}  // namespace quillmar::pybind
