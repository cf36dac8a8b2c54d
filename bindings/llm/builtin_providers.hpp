#pragma once
// The engine's ready providers, registered by bind_builtin_providers in this order.
#include "common.hpp"

namespace quillmar::pybind {

void bind_rate_limited_provider(py::module_& m);
void bind_openai_provider(py::module_& m);
void bind_schema_provider(py::module_& m);

}  // namespace quillmar::pybind
