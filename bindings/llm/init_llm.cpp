/*
 * Registers the language-model classes in dependency order, ending with the built-in providers
 * when they are linked in.
 */
#include "llm/llm.hpp"
#include "module/registration.hpp"

namespace quillmar::pybind {

void init_llm(py::module_& m) {
  bind_tool_call(m);
  bind_chat_message(m);
  bind_chat_tool(m);
  bind_completion_params(m);
  bind_chat_completion(m);
  bind_provider(m);
  bind_callback_thread_provider(m);
  bind_tool(m);
  // bind_builtin_providers is declared weak, so its address is null when no definition is linked
  // and the built-in providers are skipped.
  if (bind_builtin_providers) bind_builtin_providers(m);
}

}  // namespace quillmar::pybind
