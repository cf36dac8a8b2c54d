#pragma once
// The language-model classes, registered by init_llm in this order.
#include "common.hpp"
#include "quillmar_core/provider.hpp"

namespace quillmar::pybind {

void bind_tool_call(py::module_& m);
void bind_chat_message(py::module_& m);
void bind_chat_tool(py::module_& m);
void bind_completion_params(py::module_& m);
void bind_chat_completion(py::module_& m);
void bind_provider(py::module_& m);
void bind_callback_thread_provider(py::module_& m);
void bind_tool(py::module_& m);

// The engine's chunk callback for a Python `on_chunk` (None: no callback): each chunk, decoded as
// strict UTF-8, goes to it under the interpreter lock on whatever thread the engine delivers it, and
// its errors (a decode error included) leave as a PythonError. What is not callable is refused
// with TypeError. Needs the lock.
ChunkCallback python_chunk_callback(py::object on_chunk);

// RateLimitedProvider, OpenAIProvider and SchemaProvider; registered last, when built.
__attribute__((weak)) void bind_builtin_providers(py::module_& m);

}  // namespace quillmar::pybind
