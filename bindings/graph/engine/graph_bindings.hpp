#pragma once
// The compiled graph engine, its run values, checkpoints, registries and error translation.
#include <exception>

#include "common.hpp"

namespace quillmar::pybind {

// The Python exception object for a captured C++ exception, made by raising it through every
// registered translator: a carried Python exception comes back as that very object.
py::object exception_to_python(const std::exception_ptr& error);

// Sets `value` as `name` on `exc`, or as `fallback` when `name` is taken; nothing when both are.
// Never fails: errors of the lookups or of the write are cleared.
void set_error_attribute(py::handle exc, const char* name, const char* fallback, py::handle value);

// The docstring of the stores' thread_cache_bytes property.
inline constexpr const char* kThreadCacheBytesDoc =
    "At most how many bytes the store keeps in memory, across all its threads, of what each thread's "
    "next load and save need (its newest checkpoint, parsed), least recently used threads dropped "
    "first (default 268435456, 256 MiB; 0 keeps nothing). A turn of a thread kept costs the same "
    "whether or not other threads ran between; one dropped is read (or parsed) again at its next "
    "turn. Setting it drops at once what no longer fits.";

void register_node_execution_error_translator();
void bind_export_schema(py::module_& m);
void bind_retry_policy(py::module_& m);
void bind_cache_scope(py::module_& m);
void bind_run_metadata(py::module_& m);
void bind_usage_accumulator(py::module_& m);
void bind_run_config(py::module_& m);
void bind_tool_gate(py::module_& m);
void bind_run_result(py::module_& m);
void bind_checkpoint_records(py::module_& m);
void bind_checkpoint_stores(py::module_& m);
void bind_tool_policies(py::module_& m);
void bind_graph_engine(py::module_& m);
void bind_registries(py::module_& m);

}  // namespace quillmar::pybind
