#include "common.hpp"
#include "graph/engine/graph_bindings.hpp"
#include "module/json_property.hpp"
#include "quillmar_core/graph/checkpoint.hpp"

namespace quillmar::pybind {

using graph::Checkpoint;
using graph::CheckpointPhase;
using graph::PendingWrite;

void bind_checkpoint_records(py::module_& m) {
  py::enum_<CheckpointPhase>(m, "CheckpointPhase")
      .value("Before", CheckpointPhase::Before)
      .value("After", CheckpointPhase::After)
      .value("Completed", CheckpointPhase::Completed)
      .value("NodeInterrupt", CheckpointPhase::NodeInterrupt)
      .value("Updated", CheckpointPhase::Updated);

  py::class_<Checkpoint> checkpoint(m, "Checkpoint");
  checkpoint.def(py::init<>())
      .def_readwrite("id", &Checkpoint::id)
      .def_readwrite("thread_id", &Checkpoint::thread_id);
  def_json_property(checkpoint, "channel_values", &Checkpoint::channel_values);
  def_json_property(checkpoint, "channel_versions", &Checkpoint::channel_versions);
  checkpoint.def_readwrite("parent_id", &Checkpoint::parent_id)
      .def_readwrite("current_node", &Checkpoint::current_node)
      .def_readwrite("next_nodes", &Checkpoint::next_nodes)
      .def_readwrite("interrupt_phase", &Checkpoint::interrupt_phase)
      .def_readwrite("barrier_state", &Checkpoint::barrier_state);
  def_json_property(checkpoint, "metadata", &Checkpoint::metadata);
  checkpoint.def_readwrite("step", &Checkpoint::step)
      .def_readwrite("timestamp", &Checkpoint::timestamp)
      .def_readwrite("schema_version", &Checkpoint::schema_version)
      .def_static("generate_id", &Checkpoint::generate_id);

  py::class_<PendingWrite> write(m, "PendingWrite");
  write.def(py::init<>())
      .def_readwrite("task_id", &PendingWrite::task_id)
      .def_readwrite("task_path", &PendingWrite::task_path)
      .def_readwrite("node_name", &PendingWrite::node_name);
  def_json_property(write, "writes", &PendingWrite::writes);
  def_json_property(write, "command", &PendingWrite::command);
  def_json_property(write, "sends", &PendingWrite::sends);
  write.def_readwrite("step", &PendingWrite::step).def_readwrite("timestamp", &PendingWrite::timestamp);
}

}  // namespace quillmar::pybind
