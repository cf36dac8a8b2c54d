/*
 * Exposes the engine's checkpoint records to Python as the CheckpointPhase enum and the Checkpoint
 * and PendingWrite classes. Plain fields become read-write attributes. JSON-valued fields go
 * through def_json_property. channel_values has its own property, so that a record whose lists are
 * held apart is joined when read. Everything is registered by one call, bind_checkpoint_records,
 * on the given module.
 */
#include "argument_errors.hpp"
#include "common.hpp"
#include "graph/engine/graph_bindings.hpp"
#include "module/json_property.hpp"
#include "quillmar_core/graph/channel_segments.hpp"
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
  // A checkpoint of a history shares its lists with the others until its values are read.
  checkpoint.def_property(
      "channel_values",
      [](const Checkpoint& record) {
        // With lists_apart set, joined_channel_values rebuilds the values before they are
        // converted. The getter takes the record as const, so reading never changes it.
        return record.lists_apart ? json_to_py(graph::joined_channel_values(record)) : json_to_py(record.channel_values);
      },
      [](Checkpoint& record, py::object value) {
        // The conversion runs before the record is touched. If py_to_json throws, the record keeps
        // its old values and flag.
        json converted = py_to_json(value);
        value = py::object();
        record.channel_values = std::move(converted);
        // Cleared so that later reads convert the newly stored channel_values instead of joining
        // the shared lists.
        record.lists_apart = false;
      });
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
  explain_unencodable_arguments(checkpoint, {"id", "thread_id", "parent_id", "current_node", "next_nodes"});

  py::class_<PendingWrite> write(m, "PendingWrite");
  write.def(py::init<>())
      .def_readwrite("task_id", &PendingWrite::task_id)
      .def_readwrite("task_path", &PendingWrite::task_path)
      .def_readwrite("node_name", &PendingWrite::node_name);
  // writes, command and sends go through the same JSON property helper as channel_versions and
  // metadata.
  def_json_property(write, "writes", &PendingWrite::writes);
  def_json_property(write, "command", &PendingWrite::command);
  def_json_property(write, "sends", &PendingWrite::sends);
  write.def_readwrite("step", &PendingWrite::step).def_readwrite("timestamp", &PendingWrite::timestamp);
}

}  // namespace quillmar::pybind
