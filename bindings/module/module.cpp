/*
 * Builds the _quillmar extension at import: sets its doc and version, installs the exit hook,
 * memory reserve, host lock and three error translators, then binds the live list classes and
 * calls each subsystem's registration in a fixed order.
 */
#include "module/instance_creation.hpp"
#include "quillmar_core/machinery_memory.hpp"
#include "module/python_entry.hpp"
#include "module/registration.hpp"
#include "module/shutdown.hpp"

namespace {

constexpr const char* kModuleDoc =
    "Quillmar graph engine \xE2\x80\x94 Python bindings.\n"
    "\n"
    "This module is the compiled extension; the public Python surface is the quillmar_engine package "
    "that re-exports these.\n";

using Registration = void (*)(py::module_&);

}  // namespace

PYBIND11_MODULE(_quillmar, m) {
  using namespace quillmar::pybind;
  m.doc() = kModuleDoc;
  m.attr("__version__") = "0.12.1";
  install_exit_hook();
  if (!quillmar::fill_machinery_reserve()) throw std::bad_alloc();  // a MemoryError at import
  install_host_lock();
  note_python_main_thread();
  register_system_error_translator();
  register_json_depth_translator();
  register_python_error_translator();
  m.attr("_HAVE_LIBCURL") = py::bool_(false);
  // The Python types registered before any of this module's bindings are kept here and passed to
  // raise_from_instance_creation after all registrations.
  const auto existing_types = registered_python_types();
  bind_live_lists(m);
  const Registration registrations[] = {init_llm,   init_graph_values,    init_graph,    init_node,
                                        init_artifacts, init_store,     init_hooks,    init_runtime_context,
                                        init_programs,  init_a2a,       init_mcp};
  for (Registration registration : registrations) {
    // A subsystem that is not built has only its weak declaration, which reads as null here and is
    // skipped.
    if (registration) registration(m);
  }
  raise_from_instance_creation(existing_types);
}
