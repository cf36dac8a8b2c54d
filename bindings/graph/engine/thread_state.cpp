/*
 * Adds the checkpoint-state methods to the GraphEngine Python class: reading the latest state,
 * listing history, writing channels and forking a thread. Each engine call is wrapped in
 * wait_for_engine, and every conversion from Python to C++ happens before that wrapper is entered.
 * update_state takes two shapes. A dict goes to engine.update_state as one JSON object. A list or
 * tuple is turned item by item into ChannelWrite values by load_write and then passed to
 * update_state_writes. Any other type raises a TypeError.
 */
#include <string>
#include <vector>

#include "common.hpp"
#include "graph/engine/graph_engine_methods.hpp"
#include "module/signal_watch.hpp"
#include "quillmar_core/graph/channel_write.hpp"
#include "quillmar_core/graph/checkpoint.hpp"

namespace quillmar::pybind {

using graph::ChannelWrite;
using graph::GraphEngine;

namespace {

// The class's __name__ is only used to name the offending type in error messages.
std::string name_of(py::handle cls) { return py::str(cls.attr("__name__")).cast<std::string>(); }

// `obj` as T by pybind11's own conversion, or its cast error.
template <typename T>
T load_as(py::handle obj) {
  // Loaded with conversion allowed, as a bound function's argument would be; a failure goes
  // through throw_cast_error.
  py::detail::make_caster<T> caster;
  if (!caster.load(obj, true)) throw_cast_error(obj);
  return py::detail::cast_op<T>(std::move(caster));
}

// A ChannelWrite, or any object with .channel and .value (and optionally .mode).
ChannelWrite load_write(py::handle item) {
  // Duck-typed: both attributes are checked before either is read, so a missing one gives this
  // TypeError naming the item's class.
  if (!py::hasattr(item, "channel") || !py::hasattr(item, "value"))
    throw py::type_error(
        "update_state: list items must be ChannelWrite (or expose .channel / .value attributes); got " +
        name_of(item.attr("__class__")));
  ChannelWrite write;
  write.channel = load_as<std::string>(item.attr("channel"));
  write.value = py_to_json(item.attr("value"));
  // mode is optional: without the attribute, write.mode keeps the ChannelWrite default.
  if (py::hasattr(item, "mode")) {
    py::object mode = item.attr("mode");
    if (mode.is_none()) throw std::runtime_error("");
    write.mode = load_as<ChannelWrite::Mode>(mode);
  }
  return write;
}

void update_state(GraphEngine& engine, const std::string& thread_id, py::handle channel_writes,
                  const std::string& as_node) {
  // PyDict_Check also accepts dict subclasses, so those take the keyed path too.
  if (PyDict_Check(channel_writes.ptr())) {
    // The whole dict is converted before waiting on the engine, so a value that fails to convert
    // stops the call with nothing applied.
    const json writes = py_to_json(channel_writes);
    wait_for_engine([&] { engine.update_state(thread_id, writes, as_node); });
    return;
  }
  // Only lists, tuples and their subclasses take this path; other iterables such as generators
  // fall through to the TypeError.
  if (PyList_Check(channel_writes.ptr()) || PyTuple_Check(channel_writes.ptr())) {
    std::vector<ChannelWrite> writes;
    writes.reserve(py::len(channel_writes));
    // Everything is read before the engine is called: a bad item applies nothing.
    for (py::handle item : channel_writes) writes.push_back(load_write(item));
    wait_for_engine([&] { engine.update_state_writes(thread_id, writes, as_node); });
    return;
  }
  // type::handle_of gives the argument's type, so a string argument is reported as str.
  throw py::type_error(
      "update_state: channel_writes must be a dict {channel_name: value} or a list of ChannelWrite; got " +
      name_of(py::type::handle_of(channel_writes)));
}

constexpr const char* kGetStateDoc =
    "Latest serialized state for thread_id, or None if no checkpoint has been written: "
    "``{'channels': {name: {'value': v, 'version': n}}, 'global_version': N}``.\n\n"
    "For reading channel values, ``engine.get_state_view(thread_id)`` is simpler: it exposes the channels as flat "
    "attributes (``view.messages``) and can build a typed model (a Pydantic model or any class) from them. This "
    "accessor gives the nested shape with each channel's version, for callers that need it verbatim.";

constexpr const char* kUpdateStateDoc =
    "Apply channel writes to the latest checkpoint for thread_id and save a new checkpoint. Useful for injecting "
    "external state from a UI / REPL.\n\n``channel_writes`` accepts two shapes:\n  - ``dict``: ``{channel_name: "
    "value}`` \xE2\x80\x94 direct keyed form.\n  - ``list[ChannelWrite]``: ``[ChannelWrite('messages', [...])]``\n    "
    "\xE2\x80\x94 applied in order and preserving each write mode.\nOther types raise TypeError instead of applying "
    "nothing.";

}  // namespace

void bind_thread_state(GraphEngineClass& cls) {
  cls.def(
         "get_state",
         [](GraphEngine& engine, const std::string& thread_id) -> py::object {
           // An empty optional means no checkpoint exists and becomes None.
           std::optional<json> state = wait_for_engine([&] { return engine.get_state(thread_id); });
           return state ? json_to_py(*state) : py::none();
         },
         py::arg("thread_id"), kGetStateDoc)
      .def(
          "get_state_history",
          [](GraphEngine& engine, const std::string& thread_id, int limit) {
            // A negative limit is refused before the engine is called; zero is passed on.
            if (limit < 0) throw py::value_error("get_state_history: limit must be non-negative");
            std::vector<graph::Checkpoint> history =
                wait_for_engine([&] { return engine.get_state_history(thread_id, limit); });
            py::list out;
            // Each Checkpoint is moved into a new Python object, so the returned list owns its
            // entries and the vector is left with moved-from values.
            for (auto& checkpoint : history) out.append(py::cast(std::move(checkpoint)));
            return out;
          },
          py::arg("thread_id"), py::arg("limit") = 100,
          "Checkpoint history for thread_id, newest first. Returns an empty list when no checkpoint store or "
          "matching thread exists.")
      .def(
          "update_state",
          [](GraphEngine& engine, const std::string& thread_id, py::object channel_writes, const std::string& as_node) {
            update_state(engine, thread_id, channel_writes, as_node);
          },
          py::arg("thread_id"), py::arg("channel_writes"), py::arg("as_node") = "", kUpdateStateDoc)
      .def(
          "fork",
          [](GraphEngine& engine, const std::string& source_thread_id, const std::string& new_thread_id,
             const std::string& checkpoint_id) {
            return wait_for_engine([&] { return engine.fork(source_thread_id, new_thread_id, checkpoint_id); });
          },
          py::arg("source_thread_id"), py::arg("new_thread_id"), py::arg("checkpoint_id") = "",
           "Copy a checkpoint from source thread to a new thread, enabling branching execution paths.");
}

}  // namespace quillmar::pybind
