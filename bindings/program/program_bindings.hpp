#pragma once
// The bindings of durable programs, one bind_... per file; init_programs calls them in order.
#include <string>
#include <vector>

#include "common.hpp"
#include "quillmar_program/compiler.hpp"
#include "quillmar_program/values.hpp"

namespace quillmar::pybind {

void bind_capability_manifest(py::module_& m);
void bind_program_enums(py::module_& m);
void bind_program_run_budget(py::module_& m);
void bind_program_usage(py::module_& m);
void bind_program_source(py::module_& m);
void bind_program_registry_snapshot(py::module_& m);
void bind_program_registry_builder(py::module_& m);
void bind_program_bundle(py::module_& m);
void bind_program_compiler(py::module_& m);
void bind_program_version(py::module_& m);
void bind_program_result(py::module_& m);
void bind_program_handle(py::module_& m);
void bind_local_program_host(py::module_& m);

inline constexpr const char* kDefaultCompilerBuildId = "quillmar-python-program/v1";

// The module's one compiler configuration, with `compiler_build_id`.
program::ProgramCompilerConfig program_compiler_config(std::string compiler_build_id);

// "Program compilation failed" and one line "<code> <location>: <message>" per diagnostic.
std::runtime_error program_compile_error_to_runtime_error(const program::ProgramCompileError& error);

// Lets other Python threads run while a compiler waits for its script thread (which never
// touches Python).
void release_interpreter_while_scripts_run(program::ProgramCompiler& compiler);

}  // namespace quillmar::pybind
