#include "module/registration.hpp"
#include "quillmar_core/chat.hpp"
#include "quillmar_core/graph/channel_write.hpp"

PYBIND11_MAKE_OPAQUE(std::vector<quillmar::ChatMessage>)
PYBIND11_MAKE_OPAQUE(std::vector<quillmar::ChatTool>)
PYBIND11_MAKE_OPAQUE(std::vector<quillmar::ToolCall>)
PYBIND11_MAKE_OPAQUE(std::vector<quillmar::graph::ChannelWrite>)
PYBIND11_MAKE_OPAQUE(std::vector<quillmar::graph::Send>)

namespace quillmar::pybind {

void bind_live_lists(py::module_& m) {
  py::bind_vector<std::vector<ChatMessage>>(m, "ChatMessageList");
  py::implicitly_convertible<py::list, std::vector<ChatMessage>>();
  py::bind_vector<std::vector<ChatTool>>(m, "ChatToolList");
  py::implicitly_convertible<py::list, std::vector<ChatTool>>();
  py::bind_vector<std::vector<ToolCall>>(m, "ToolCallList");
  py::implicitly_convertible<py::list, std::vector<ToolCall>>();
  py::bind_vector<std::vector<graph::ChannelWrite>>(m, "ChannelWriteList");
  py::implicitly_convertible<py::list, std::vector<graph::ChannelWrite>>();
  py::bind_vector<std::vector<graph::Send>>(m, "SendList");
  py::implicitly_convertible<py::list, std::vector<graph::Send>>();
}

}  // namespace quillmar::pybind
