/*
 * Exposes A2A parts to Python with read-write kind and text, a text_part factory, and a repr that
 * previews the text of text parts.
 */
#include <string>

#include "common.hpp"
#include "protocols/a2a/a2a_bindings.hpp"
#include "quillmar_a2a/records.hpp"

namespace quillmar::pybind {
namespace {

using quillmar::a2a::Part;

constexpr std::size_t kPreviewBytes = 40;

std::string part_repr(const Part& part) {
  std::string suffix;
  // Only text parts get a preview; other kinds print just their kind.
  if (part.kind == "text") {
    std::string preview = part.text;
    // The cut starts at byte 40 and steps back past continuation bytes, whose top bits are 10, so
    // if a two-byte character spans bytes 39 and 40 the cut lands at 39 and that character is
    // dropped whole.
    if (preview.size() > kPreviewBytes) {
      // Cut at a character boundary so the preview stays valid UTF-8.
      std::size_t cut = kPreviewBytes;
      while (cut > 0 && (static_cast<unsigned char>(preview[cut]) & 0xC0) == 0x80) --cut;
      preview = preview.substr(0, cut) + "\xE2\x80\xA6";
    }
    suffix = " text=\"" + preview + "\"";
  }
  return "<a2a.Part kind=" + part.kind + suffix + ">";
}

}  // namespace

void bind_a2a_part(py::module_& a2a) {
  py::class_<Part>(a2a, "Part", "One content fragment of a Message or Artifact. `kind` is 'text', 'file', or 'data'.")
      .def(py::init<>())
      .def_static(
          "text_part", [](std::string text) { return Part::text_part(std::move(text)); }, py::arg("text"),
          "Build a TextPart with the given content.")
      .def_readwrite("kind", &Part::kind)
      .def_readwrite("text", &Part::text)
      .def("__repr__", &part_repr);
}

}  // namespace quillmar::pybind
