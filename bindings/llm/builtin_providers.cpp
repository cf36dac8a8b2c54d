/*
 * Registers the built-in providers in a fixed order: rate-limited, OpenAI-compatible, then schema.
 */
#include "llm/builtin_providers.hpp"

namespace quillmar::pybind {

void bind_builtin_providers(py::module_& m) {
  bind_rate_limited_provider(m);
  bind_openai_provider(m);
  bind_schema_provider(m);
}

}  // namespace quillmar::pybind
