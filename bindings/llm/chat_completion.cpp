/*
 * Binds ChatCompletion and its nested Usage record of token counts.
 */
#include "llm/llm.hpp"
#include "quillmar_core/chat.hpp"

namespace quillmar::pybind {

void bind_chat_completion(py::module_& m) {
  py::class_<ChatCompletion> cls(m, "ChatCompletion", "LLM completion response: message + token usage.");
  // Usage is registered as a nested class, so Python sees it as ChatCompletion.Usage.
  py::class_<ChatCompletion::Usage>(cls, "Usage", "Token usage statistics.")
      .def(py::init<>())
      .def_readwrite("prompt_tokens", &ChatCompletion::Usage::prompt_tokens)
      .def_readwrite("completion_tokens", &ChatCompletion::Usage::completion_tokens)
      .def_readwrite("total_tokens", &ChatCompletion::Usage::total_tokens);
  cls.def(py::init<>());
  // message and usage are live properties rather than copies; stop_reason stays a plain field.
  def_live_property(cls, "message", &ChatCompletion::message);
  cls.def_readwrite("stop_reason", &ChatCompletion::stop_reason);
  def_live_property(cls, "usage", &ChatCompletion::usage);
}

}  // namespace quillmar::pybind
