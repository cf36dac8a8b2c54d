/*
 * Binds ChatMessage with a keyword constructor whose arguments all have defaults, read-write
 * fields, a live tool_calls property, an image_urls property and a short repr.
 */
#include "llm/llm.hpp"
#include "quillmar_core/chat.hpp"

namespace quillmar::pybind {

void bind_chat_message(py::module_& m) {
  py::class_<ChatMessage> cls(m, "ChatMessage", "A message in the conversation history.");
  cls.def(py::init<>());
  // tool_calls is taken by pointer, so None arrives as a null pointer and is passed to required.
  // Its default is an empty vector, shown in signatures as ToolCallList().
  cls.def(py::init([](std::string role, std::string content, const std::vector<ToolCall>* tool_calls,
                      std::string tool_call_id, std::string tool_name, std::vector<std::string> image_urls) {
            ChatMessage message;
            message.role = std::move(role);
            message.content = std::move(content);
            // The vector is copied into the message by this assignment.
            message.tool_calls = required(tool_calls);
            message.tool_call_id = std::move(tool_call_id);
            message.tool_name = std::move(tool_name);
            message.image_urls = std::move(image_urls);
            return message;
          }),
          py::arg("role") = "", py::arg("content") = "", py::arg_v("tool_calls", std::vector<ToolCall>(), "ToolCallList()"),
          py::arg("tool_call_id") = "", py::arg("tool_name") = "", py::arg("image_urls") = py::list());
  cls.def_readwrite("role", &ChatMessage::role);
  cls.def_readwrite("content", &ChatMessage::content);
  def_live_property(cls, "tool_calls", &ChatMessage::tool_calls);
  cls.def_readwrite("tool_call_id", &ChatMessage::tool_call_id);
  cls.def_readwrite("tool_name", &ChatMessage::tool_name);
  // The getter returns the vector by value. Python callers get a copy of the URLs and must assign
  // a list back to change them.
  cls.def_property(
      "image_urls", [](const ChatMessage& message) { return message.image_urls; },
      [](ChatMessage& message, std::vector<std::string> urls) { message.image_urls = std::move(urls); });
  cls.def("__repr__", [](const ChatMessage& message) {
    // Role and content are inserted whole, without quoting or truncation.
    return "<ChatMessage role=" + message.role + " content=" + message.content + ">";
  });
}

}  // namespace quillmar::pybind
