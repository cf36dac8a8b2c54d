/*
 * Provides the module's compiler configuration, turns compile errors into RuntimeError, and lets
 * the interpreter lock go while a compiler waits for its script thread. ProgramCompiler is bound
 * with all three, and its exit hook ends the JavaScript worker processes in the Runs stage.
 */
#include "program/program_bindings.hpp"
#include "quillmar_program/compiler.hpp"
#include "module/python_entry.hpp"
#include "module/shutdown.hpp"

namespace quillmar::pybind {

using program::ProgramCompiler;

program::ProgramCompilerConfig program_compiler_config(std::string compiler_build_id) {
  program::ProgramCompilerConfig config;
  config.compiler_build_id = std::move(compiler_build_id);
  // Fixed limits for each compile: 32 MiB of memory, 512 KiB of stack, a million operations, 60 s
  // and 16 MiB of output.
  config.max_memory_bytes = 33554432;
  config.max_stack_bytes = 524288;
  config.max_operations = 1000000;
  config.max_time_ms = 60000;
  config.max_output_bytes = 16777216;
  // The engine identity fields come from ProgramSource's constants, so the configuration names the
  // engine that sources declare.
  config.javascript_engine_version = program::ProgramSource::JAVASCRIPT_ENGINE_VERSION;
  config.quickjs_archive_digest = program::ProgramSource::JAVASCRIPT_QUICKJS_ARCHIVE_DIGEST;
  config.quickjs_build_options = program::ProgramSource::JAVASCRIPT_QUICKJS_BUILD_OPTIONS;
  config.javascript_profile = program::ProgramSource::JAVASCRIPT_PROFILE;
  config.max_modules = 1;
  config.max_program_calls = 1;
  return config;
}

std::runtime_error program_compile_error_to_runtime_error(const program::ProgramCompileError& error) {
  std::string text = "Program compilation failed";
  // Example: a diagnostic with code E1, location main.js:3 and message x adds the line "E1
  // main.js:3: x" after the heading.
  for (const auto& d : error.diagnostics()) text += "\n" + d.code + " " + d.location + ": " + d.message;
  return std::runtime_error(text);
}

void release_interpreter_while_scripts_run(ProgramCompiler& compiler) {
  // The lock is released only for the compiler's wait and taken back when released goes out of
  // scope.
  compiler.set_blocking_section([](const std::function<void()>& wait) {
    LockReleased released;
    wait();
  });
}

void bind_program_compiler(py::module_& m) {
  py::class_<ProgramCompiler>(m, "ProgramCompiler")
      .def(py::init([](const program::RegistrySnapshot& registry, std::string compiler_build_id) {
             auto compiler =
                 std::make_unique<ProgramCompiler>(registry, program_compiler_config(std::move(compiler_build_id)));
             release_interpreter_while_scripts_run(*compiler);
             return compiler;
           }),
           py::arg("registry"), py::arg("compiler_build_id") = kDefaultCompilerBuildId)
      .def(
          "compile",
          [](const ProgramCompiler& compiler, const program::ProgramSource& source, py::object budget) {
            try {
              // budget is taken as a py::object, so None picks the compile overload without a
              // budget.
              if (budget.is_none()) return compiler.compile(source);
              const program::RunBudget copy = budget.cast<program::RunBudget>();
              return compiler.compile(source, copy);
            } catch (const program::ProgramCompileError& error) {
              throw program_compile_error_to_runtime_error(error);
            }
          },
          py::arg("source"), py::arg("budget") = py::none());

  // The worker processes that compile JavaScript end with the interpreter, those compiling too.
  add_shutdown_hook(ShutdownStage::Runs, [](ShutdownClock::time_point) { program::end_script_workers(); });
}

}  // namespace quillmar::pybind
