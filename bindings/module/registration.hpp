#pragma once
// The registration function of every subsystem, in the order the module's start-up calls them.
// A subsystem that is not built yet has no definition; its weak declaration then reads as null.
#include "common.hpp"

#define QUILLMAR_REGISTRATION(name) __attribute__((weak)) void name(py::module_& m)

namespace quillmar::pybind {

QUILLMAR_REGISTRATION(init_llm);
QUILLMAR_REGISTRATION(init_graph_values);
QUILLMAR_REGISTRATION(init_graph);
QUILLMAR_REGISTRATION(init_node);
QUILLMAR_REGISTRATION(init_artifacts);
QUILLMAR_REGISTRATION(init_store);
QUILLMAR_REGISTRATION(init_hooks);
QUILLMAR_REGISTRATION(init_runtime_context);
QUILLMAR_REGISTRATION(init_programs);
QUILLMAR_REGISTRATION(init_a2a);
QUILLMAR_REGISTRATION(init_mcp);

// The five list types over engine vectors, bound before any registration function.
void bind_live_lists(py::module_& m);

// Registers the translation of std::system_error into RuntimeError.
void register_system_error_translator();

// Registers the translation of quillmar::JsonDepthError into RecursionError.
void register_json_depth_translator();

}  // namespace quillmar::pybind

#undef QUILLMAR_REGISTRATION
