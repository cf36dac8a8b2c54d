/*
 * Binds CompletionParams with a keyword constructor, plain scalar fields and live views of its
 * message and tool lists.
 */
#include "llm/llm.hpp"
#include "quillmar_core/chat.hpp"

namespace quillmar::pybind {

void bind_completion_params(py::module_& m) {
  py::class_<CompletionParams> cls(m, "CompletionParams", "Parameters for a sync LLM completion request.");
  cls.def(py::init<>());
  // messages and tools are taken by pointer, so None arrives as a null pointer and is passed to
  // required. Their defaults are empty vectors, shown as ChatMessageList() and ChatToolList().
  cls.def(py::init([](std::string model, const std::vector<ChatMessage>* messages, const std::vector<ChatTool>* tools,
                      float temperature, int max_tokens, int timeout_seconds) {
            CompletionParams params;
            params.model = std::move(model);
            params.messages = required(messages);
            params.tools = required(tools);
            params.temperature = temperature;
            params.max_tokens = max_tokens;
            params.timeout_seconds = timeout_seconds;
            return params;
          }),
          py::arg("model") = "", py::arg_v("messages", std::vector<ChatMessage>(), "ChatMessageList()"),
          py::arg_v("tools", std::vector<ChatTool>(), "ChatToolList()"), py::arg("temperature") = 0.7f, py::arg("max_tokens") = -1,
          py::arg("timeout_seconds") = -1);
  cls.def_readwrite("model", &CompletionParams::model);
  // messages and tools are live properties, while the scalars are plain fields.
  def_live_property(cls, "messages", &CompletionParams::messages);
  def_live_property(cls, "tools", &CompletionParams::tools);
  cls.def_readwrite("temperature", &CompletionParams::temperature);
  cls.def_readwrite("max_tokens", &CompletionParams::max_tokens);
  cls.def_readwrite("timeout_seconds", &CompletionParams::timeout_seconds);
}

}  // namespace quillmar::pybind
