#pragma once
// The language-model classes, registered by init_llm in this order.
#include "common.hpp"

namespace quillmar::pybind {

void bind_tool_call(py::module_& m);
void bind_chat_message(py::module_& m);
void bind_chat_tool(py::module_& m);
void bind_completion_params(py::module_& m);
void bind_chat_completion(py::module_& m);
void bind_provider(py::module_& m);
void bind_callback_thread_provider(py::module_& m);
void bind_tool(py::module_& m);

// RateLimitedProvider, OpenAIProvider and SchemaProvider; registered last, when built.
__attribute__((weak)) void bind_builtin_providers(py::module_& m);

}  // namespace quillmar::pybind
