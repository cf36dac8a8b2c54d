/*
 * Binds ChannelWrite and its nested Mode enum to Python. Mode's equality is replaced so that a
 * Mode matches only another Mode. The constructor and setters convert the value through py_to_json
 * and pass the mode through required, so None as a mode raises RuntimeError. The repr names the
 * channel and mentions the mode only for OVERWRITE.
 */
#include "common.hpp"
#include "graph/values/graph_values.hpp"
#include "quillmar_core/graph/channel_write.hpp"

namespace quillmar::pybind {

using graph::ChannelWrite;

void bind_channel_write(py::module_& m) {
  py::class_<ChannelWrite> cls(m, "ChannelWrite", "A write to a named state channel.");
  py::enum_<ChannelWrite::Mode> mode(cls, "Mode", "What a write means for the channel's current value.");
  mode.value("REDUCE", ChannelWrite::REDUCE, "Feed the value through the channel's reducer. The default.")
      .value("OVERWRITE", ChannelWrite::OVERWRITE,
             "Replace the channel's value outright, ignoring the reducer \xE2\x80\x94 the only way to shrink an "
             "accumulating channel such as messages.")
      .export_values();
  // A Mode equals only a Mode of the same value, never a plain int.
  auto same = [](ChannelWrite::Mode a, const py::object& b) {
    // A plain int with the same underlying value fails the isinstance test, so Mode.REDUCE
    // compared with its integer value is False.
    return py::isinstance<ChannelWrite::Mode>(b) && a == b.cast<ChannelWrite::Mode>();
  };
  // Assigning __eq__ afterwards overrides the enum's default comparison, which would also accept
  // ints.
  mode.attr("__eq__") = py::cpp_function(same, py::name("__eq__"), py::is_method(mode), py::arg("other"));
  // __ne__ is set separately so that != stays the exact inverse of the replaced __eq__.
  mode.attr("__ne__") = py::cpp_function([same](ChannelWrite::Mode a, const py::object& b) { return !same(a, b); },
                                         py::name("__ne__"), py::is_method(mode), py::arg("other"));
  // The mode is taken as a pointer so that None reaches required instead of failing pybind11's own
  // cast.
  cls.def(py::init([](std::string channel, py::object value, ChannelWrite::Mode* mode) {
            auto write = std::make_unique<ChannelWrite>();
            write->channel = std::move(channel);
            // If the value cannot be converted, the throw frees the partly built write through the
            // unique_ptr.
            write->value = py_to_json(value);
            write->mode = required(mode);
            return write;
          }),
          py::arg("channel"), py::arg("value"), py::arg("mode") = ChannelWrite::REDUCE)
      .def_readwrite("channel", &ChannelWrite::channel)
      .def_property(
          "value", [](const ChannelWrite& w) { return json_to_py(w.value); },
          [](ChannelWrite& w, py::object value) { w.value = py_to_json(value); })
      .def_property(
          "mode", [](const ChannelWrite& w) { return w.mode; },
          [](ChannelWrite& w, ChannelWrite::Mode* mode) { w.mode = required(mode); })
      .def("__repr__", [](const ChannelWrite& w) {
        // The value is left out of the repr; e.g. an overwrite of messages prints <ChannelWrite
        // channel=messages mode=OVERWRITE>.
        std::string text = "<ChannelWrite channel=" + w.channel;
        if (w.mode == ChannelWrite::OVERWRITE) text += " mode=OVERWRITE";
        text += ">";
        return py::str(text);
      });
}

}  // namespace quillmar::pybind
