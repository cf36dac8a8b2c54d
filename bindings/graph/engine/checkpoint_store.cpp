#include "argument_errors.hpp"
#include "common.hpp"
#include "graph/engine/graph_bindings.hpp"
#include "module/signal_watch.hpp"
#include "quillmar_core/graph/channel_segments.hpp"
#include "quillmar_core/graph/checkpoint_checks.hpp"
#include "quillmar_core/graph/checkpoint_store.hpp"
#include "quillmar_core/graph/in_memory_checkpoint_store.hpp"
#include "module/python_entry.hpp"

namespace quillmar::pybind {

using graph::Checkpoint;
using graph::CheckpointStore;
using graph::InMemoryCheckpointStore;
using graph::PendingWrite;

namespace {

[[noreturn]] void pure_virtual(const char* operation) {
  throw std::runtime_error(std::string("Tried to call pure virtual function \"CheckpointStore::") + operation + "\"");
}

// A Python method's result as T. A None element would surface as pybind11's reference-cast error,
// which bindings further up would misreport as their own bad arguments; it is reported as the cast
// error of the result instead.
template <typename T>
T cast_result(const py::object& result) {
  try {
    return result.cast<T>();
  } catch (const py::reference_cast_error&) {
    throw_cast_error(result);
  }
}

// Lets a Python subclass of CheckpointStore serve the engine from any thread. Each override takes
// the interpreter lock for the Python call and its conversions only. Records go to Python as new
// copies: passed by reference, a record that a Python object owns would be handed over as that very
// object, and the store would keep the caller's mutable record. What the store returns is checked
// as the engine's own stores check their rows (checkpoint_checks.hpp).
class PyCheckpointStore : public CheckpointStore {
 public:
  using CheckpointStore::CheckpointStore;

  std::string name() const override {
    PythonLock gil;
    return python_name();
  }

  void save(const Checkpoint& checkpoint) override {
    check_checkpoint_to_save(checkpoint);
    return call_python([&] {
      {
        PythonLock gil;
        if (py::function f = override_of("save")) {
          Checkpoint copy = checkpoint;
          copy.stored_lists.reset();  // what an engine store keeps is of no use to this one
          call_from_engine(f, std::move(copy));
          return;
        }
      }
      pure_virtual("save");
    });
  }

  std::optional<Checkpoint> load_latest(const std::string& thread_id) override {
    return call_python([&]() -> std::optional<Checkpoint> {
      {
        PythonLock gil;
        if (py::function f = override_of("load_latest"))
          return checked(optional_checkpoint(call_from_engine(f, thread_id)), {thread_id, {}});
      }
      pure_virtual("load_latest");
    });
  }

  std::optional<Checkpoint> load_by_id(const std::string& checkpoint_id) override {
    return call_python([&]() -> std::optional<Checkpoint> {
      {
        PythonLock gil;
        if (py::function f = override_of("load_by_id"))
          return checked(optional_checkpoint(call_from_engine(f, checkpoint_id)), {{}, checkpoint_id});
      }
      pure_virtual("load_by_id");
    });
  }

  std::vector<Checkpoint> list(const std::string& thread_id, int limit) override {
    return call_python([&]() -> std::vector<Checkpoint> {
      {
        PythonLock gil;
        if (py::function f = override_of("list")) {
          auto found = cast_result<std::vector<Checkpoint>>(call_from_engine(f, thread_id, limit));
          for (auto& checkpoint : found) {
            graph::join_lists(checkpoint);
            check_read_checkpoint(python_name(), {thread_id, {}}, checkpoint);
          }
          return found;
        }
      }
      pure_virtual("list");
    });
  }

  void delete_thread(const std::string& thread_id) override {
    return call_python([&] {
      {
        PythonLock gil;
        if (py::function f = override_of("delete_thread")) {
          call_from_engine(f, thread_id);
          return;
        }
      }
      pure_virtual("delete_thread");
    });
  }

  void put_writes(const std::string& thread_id, const std::string& parent_checkpoint_id,
                  const PendingWrite& write) override {
    check_write_to_file(write);
    return call_python([&] {
      PythonLock gil;
      if (py::function f = override_of("put_writes")) call_from_engine(f, thread_id, parent_checkpoint_id, PendingWrite(write));
    });
  }

  std::vector<PendingWrite> get_writes(const std::string& thread_id,
                                       const std::string& parent_checkpoint_id) override {
    return call_python([&]() -> std::vector<PendingWrite> {
      {
        PythonLock gil;
        if (py::function f = override_of("get_writes")) {
          auto found = cast_result<std::vector<PendingWrite>>(call_from_engine(f, thread_id, parent_checkpoint_id));
          check_read_writes(python_name(), thread_id, parent_checkpoint_id, found);
          return found;
        }
      }
      return CheckpointStore::get_writes(thread_id, parent_checkpoint_id);
    });
  }

  void clear_writes(const std::string& thread_id, const std::string& parent_checkpoint_id) override {
    return call_python([&] {
      PythonLock gil;
      if (py::function f = override_of("clear_writes")) call_from_engine(f, thread_id, parent_checkpoint_id);
    });
  }

 private:
  py::function override_of(const char* name) const {
    return py::get_override(static_cast<const CheckpointStore*>(this), name);
  }

  static std::optional<Checkpoint> optional_checkpoint(const py::object& result) {
    if (result.is_none()) return std::nullopt;
    auto checkpoint = cast_result<Checkpoint>(result);
    graph::join_lists(checkpoint);
    return checkpoint;
  }

  // Called with the interpreter lock held.
  std::optional<Checkpoint> checked(std::optional<Checkpoint> found, const graph::CheckpointQuery& query) const {
    if (found) check_read_checkpoint(python_name(), query, *found);
    return found;
  }

  // The store as messages name it, by its Python class; called with the interpreter lock held.
  std::string python_name() const {
    const auto* self = static_cast<const CheckpointStore*>(this);
    py::handle object = py::detail::get_object_handle(self, py::detail::get_type_info(typeid(CheckpointStore)));
    return std::string("Python checkpoint store ") + (object ? Py_TYPE(object.ptr())->tp_name : "CheckpointStore");
  }
};

}  // namespace

void bind_checkpoint_stores(py::module_& m) {
  auto base = py::class_<CheckpointStore, PyCheckpointStore, std::shared_ptr<CheckpointStore>>(
      m, "CheckpointStore",
      "Abstract checkpoint persistence interface. Construct a concrete subclass like InMemoryCheckpointStore and pass "
      "it to engine.set_checkpoint_store().")
      .def(py::init<>())
      // The operations wait for the store without the interpreter lock (Ctrl-C still stops them),
      // on copies of the records passed in, which other Python threads may change meanwhile. A saved
      // record keeps what the store holds of its lists, for its next save to extend.
      .def(
          "save",
          [](CheckpointStore& store, const Checkpoint& checkpoint) {
            Checkpoint copy = checkpoint;
            graph::join_lists(copy);
            wait_for_engine([&] { store.save(copy); });
            checkpoint.stored_lists = std::move(copy.stored_lists);
          },
          py::arg("checkpoint"))
      .def(
          "load_latest",
          [](CheckpointStore& store, const std::string& thread_id) {
            return wait_for_engine([&] { return store.load_latest(thread_id); });
          },
          py::arg("thread_id"))
      .def(
          "load_by_id",
          [](CheckpointStore& store, const std::string& checkpoint_id) {
            return wait_for_engine([&] { return store.load_by_id(checkpoint_id); });
          },
          py::arg("checkpoint_id"))
      .def(
          "list",
          [](CheckpointStore& store, const std::string& thread_id, int limit) {
            return wait_for_engine([&] { return store.list(thread_id, limit); });
          },
          py::arg("thread_id"), py::arg("limit") = 100)
      .def(
          "delete_thread",
          [](CheckpointStore& store, const std::string& thread_id) {
            wait_for_engine([&] { store.delete_thread(thread_id); });
          },
          py::arg("thread_id"))
      .def(
          "put_writes",
          [](CheckpointStore& store, const std::string& thread_id, const std::string& parent_checkpoint_id,
             const PendingWrite& write) {
            const PendingWrite copy = write;
            wait_for_engine([&] { store.put_writes(thread_id, parent_checkpoint_id, copy); });
          },
          py::arg("thread_id"), py::arg("parent_checkpoint_id"), py::arg("write"))
      .def(
          "get_writes",
          [](CheckpointStore& store, const std::string& thread_id, const std::string& parent_checkpoint_id) {
            return wait_for_engine([&] { return store.get_writes(thread_id, parent_checkpoint_id); });
          },
          py::arg("thread_id"), py::arg("parent_checkpoint_id"))
      .def(
          "clear_writes",
          [](CheckpointStore& store, const std::string& thread_id, const std::string& parent_checkpoint_id) {
            wait_for_engine([&] { store.clear_writes(thread_id, parent_checkpoint_id); });
          },
          py::arg("thread_id"), py::arg("parent_checkpoint_id"));
  explain_unencodable_arguments(
      base, {"load_latest", "load_by_id", "list", "delete_thread", "put_writes", "get_writes", "clear_writes"});

  py::class_<InMemoryCheckpointStore, CheckpointStore, std::shared_ptr<InMemoryCheckpointStore>>(
      m, "InMemoryCheckpointStore",
      "Process-lifetime checkpoint store. State survives across runs sharing the same engine + thread_id, but is lost "
      "when the engine is destroyed. Pick PostgresCheckpointStore for durable, multi-process state.")
      .def(py::init<>())
      .def_property("thread_cache_bytes", &InMemoryCheckpointStore::thread_cache_bytes,
                    &InMemoryCheckpointStore::set_thread_cache_bytes, kThreadCacheBytesDoc);
}

}  // namespace quillmar::pybind
