/*
 * Exposes LocalProgramHost, which ties one owner scope to an in-memory program store, a catalog,
 * checkpoint and transition stores, a compiler and a ProgramRuntime. Construction derives an
 * admission profile and a policy from the registry, allowing each executable the registry lists
 * and the union of their capabilities and effects. compile and admit use that profile and policy,
 * and run, start and resume call the runtime with the interpreter lock released. The destructor
 * works in step with the module's exit hook, which stops and joins the program runtimes before
 * finalisation.
 */
#include <algorithm>
#include <memory>

#include "module/shutdown.hpp"
#include "module/signal_watch.hpp"
#include "program/program_bindings.hpp"
#include "quillmar_core/graph/in_memory_checkpoint_store.hpp"
#include "quillmar_program/admission.hpp"
#include "quillmar_program/catalog.hpp"
#include "quillmar_program/runtime.hpp"
#include "module/python_entry.hpp"

namespace quillmar::pybind {

using namespace quillmar::program;

namespace {

constexpr const char* kHostDoc =
    "Owner-scoped in-memory Program compiler, Catalog, and durable runtime. It runs programs on the same "
    "ProgramRuntime that native callers use.";

// The profile admits JavaScript sources with schema versions up to 4, and each executable identity
// the registry lists.
AdmissionProfile host_profile(const RegistrySnapshot& registry) {
  AdmissionProfileBuilder builder;
  builder.id("python-local-program-profile")
      .semantic_version("1.0.0")
      .registry(registry)
      .mode(static_cast<AdmissionMode>(0))
      .max_program_schema_version(4)
      .minimum_execution_guarantee(ExecutionGuarantee::Unmanaged)
      .allow_source_kind(SourceKind::JavaScript)
      .allow_effect_mode(static_cast<EffectMode>(0));
  for (const auto& identity : registry.identities()) builder.allow_executable(identity);
  return builder.build();
}

// Example: manifests declaring the capabilities {net, fs} and {fs} give the policy fs and net,
// each once, in sorted order.
PolicySnapshot host_policy(const RegistrySnapshot& registry, const std::string& owner_scope,
                           const AdmissionProfile& profile, const RunBudget& ceiling) {
  PolicySnapshotBuilder builder;
  builder.id("python-local-program-policy").semantic_version("1.0.0").owner_scope(owner_scope).admission_profile(profile);
  // BudgetLimits holds this limit in 32 bits, so a larger value is refused rather than truncated
  // by the cast below.
  if (ceiling.max_dynamic_compiles > UINT32_MAX) throw std::invalid_argument("max_dynamic_compiles exceeds uint32 range");
  BudgetLimits limits{ceiling.wall_time_ms,           ceiling.model_tokens,
                      ceiling.monetary_microunits,    ceiling.max_concurrency,
                      ceiling.max_program_operations, ceiling.max_core_steps,
                      static_cast<std::uint32_t>(ceiling.max_dynamic_compiles),
                      ceiling.max_child_depth,        ceiling.max_total_children};
  builder.budget_ceiling(limits).minimum_execution_guarantee(ExecutionGuarantee::Unmanaged);
  std::vector<std::string> capabilities;
  std::vector<std::string> effects;
  for (const auto& identity : registry.identities()) {
    const ExecutableManifest* manifest = registry.find(identity.kind, identity.name);
    if (!manifest) continue;
    capabilities.insert(capabilities.end(), manifest->required_capabilities.begin(),
                        manifest->required_capabilities.end());
    effects.insert(effects.end(), manifest->declared_effects.begin(), manifest->declared_effects.end());
  }
  // std::unique drops only adjacent repeats, so each list is sorted first.
  for (auto* list : {&capabilities, &effects}) {
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  for (auto& capability : capabilities) builder.allow_capability(std::move(capability));
  for (auto& effect : effects) builder.allow_effect(std::move(effect));
  return builder.build();
}

// Its compiles take the owner's share of the JavaScript worker processes.
std::shared_ptr<ProgramCompiler> host_compiler(const RegistrySnapshot& registry, const std::string& build_id,
                                               const std::string& owner_scope) {
  // Uses the same limits as the module's ProgramCompiler class, plus the owner scope.
  ProgramCompilerConfig config = program_compiler_config(build_id);
  config.owner_scope = owner_scope;
  auto compiler = std::make_shared<ProgramCompiler>(registry, std::move(config));
  // Without this, the compiling thread would hold the interpreter lock while it waits for the
  // script thread, and other Python threads would stall.
  release_interpreter_while_scripts_run(*compiler);
  return compiler;
}

// The Python class LocalProgramHost. Members are built in declaration order and destroyed in reverse.
struct LocalProgramHost {
  // Initialisers run in member declaration order, which follows their dependencies: registry and
  // owner_scope before profile and policy, the build id before the compiler and catalog, and the
  // catalog and stores before the runtime. Reordering the fields would make an initialiser read a
  // member that has not been built yet.
  LocalProgramHost(const RegistrySnapshot& registry_, std::string owner_scope_, const RunBudget& ceiling,
                   std::string build_id, std::uint64_t scheduler_threads)
      : registry(registry_),
        owner_scope(std::move(owner_scope_)),
        compiler_build_id(std::move(build_id)),
        profile(host_profile(registry)),
        policy(host_policy(registry, owner_scope, profile, ceiling)),
        compiler(host_compiler(registry, compiler_build_id, owner_scope)),
        program_store(std::make_shared<InMemoryProgramStore>()),
        catalog(std::make_shared<ProgramCatalog>(CatalogConfig{program_store, registry,
                                                               std::make_shared<EngineGenerationCache>(),
                                                               compiler_build_id, {}, 1, nullptr, ""})),
        checkpoint_store(std::make_shared<graph::InMemoryCheckpointStore>()),
        transitions(std::make_shared<InMemoryProgramTransitionStore>()),
        runtime(std::make_unique<ProgramRuntime>(
            RuntimeConfig{catalog, checkpoint_store, nullptr, transitions, scheduler_threads})) {}

  // Picks one of three teardowns. At exit, the runtime is only stopped and leaked. When its own
  // scheduler thread drops it, it is reset without the lock. Otherwise its runs are stopped and
  // its shutdown is awaited for a bounded time.
  ~LocalProgramHost() {
    if (!runtime) return;
    if (shutting_down()) {
      // The module's exit hook has stopped the runtime and joined (or given up on) its threads.
      runtime->stop();
      (void)runtime.release();
      return;
    }
    if (runtime->on_scheduler_thread()) {
      LockReleased released;  // dropped by its own program: a detached helper joins
      runtime.reset();
      return;
    }
    // Runs in flight stop; one whose Python code does not return (it ignores its run's stop) is
    // waited for no longer than at exit, and it keeps the runtime it runs on.
    ProgramRuntime* stopping = runtime.get();
    {
      LockReleased released;
      stopping->stop();  // also when no thread can be had to wait for it with
    }
    // If the wait gives up, the helper may still be calling shutdown through this raw pointer, so
    // the runtime is then released instead of destroyed.
    if (finish_when_dropped([stopping] { stopping->shutdown(); })) {
      LockReleased released;  // what the runs held may be released without the lock
      runtime.reset();
    } else {
      (void)runtime.release();
    }
  }

  // Compile errors become a RuntimeError listing each diagnostic; other exceptions pass through
  // unchanged.
  ProgramBundle compile(const ProgramSource& source, const RunBudget& budget) const {
    try {
      return compiler->compile(source, budget);
    } catch (const ProgramCompileError& error) {
      throw program_compile_error_to_runtime_error(error);
    }
  }

  ProgramVersion admit(const ProgramBundle& bundle) const {
    // Every admission carries the owner scope, profile and policy the host built at construction.
    return catalog->admit(bundle, ProgramAdmission{owner_scope, profile, policy, {}});
  }

  // Declared first, because the initialisers of profile, policy, compiler and catalog read it.
  RegistrySnapshot registry;
  std::string owner_scope;
  std::string compiler_build_id;
  AdmissionProfile profile;
  PolicySnapshot policy;
  std::shared_ptr<ProgramCompiler> compiler;
  std::shared_ptr<InMemoryProgramStore> program_store;
  std::shared_ptr<ProgramCatalog> catalog;
  std::shared_ptr<graph::InMemoryCheckpointStore> checkpoint_store;
  std::shared_ptr<InMemoryProgramTransitionStore> transitions;
  // Declared last, so it is built after, and destroyed before, the catalog and stores it was
  // configured with.
  std::unique_ptr<ProgramRuntime> runtime;
};

// run and start: the input converted with the lock held, the runtime called without it.
template <typename Call>
auto call_runtime(LocalProgramHost& host, const ProgramVersion& version, const py::object& input,
                  const RunBudget& budget, std::string trace_id, Call call) {
  ProgramInvocation invocation;
  // py_to_json needs the lock, so the input is converted before wait_for_engine releases it.
  invocation.input = py_to_json(input);
  invocation.budget = budget;
  invocation.trace_id = std::move(trace_id);
  // Ctrl-C on the main thread cancels the run and is raised in place of the run's result.
  return wait_for_engine([&] { return call(*host.runtime, host.owner_scope, version, std::move(invocation)); });
}

}  // namespace

void bind_local_program_host(py::module_& m) {
  py::class_<LocalProgramHost>(m, "LocalProgramHost", kHostDoc)
      .def(py::init<const RegistrySnapshot&, std::string, const RunBudget&, std::string, std::uint64_t>(),
           py::arg("registry"), py::arg("owner_scope"), py::arg("budget_ceiling"),
           py::arg("compiler_build_id") = kDefaultCompilerBuildId, py::arg("scheduler_threads") = 1)
      .def_property_readonly("owner_scope", [](const LocalProgramHost& h) { return h.owner_scope; })
      .def("compile", &LocalProgramHost::compile)
      .def("admit", &LocalProgramHost::admit)
      .def("compile_admit",
           [](const LocalProgramHost& h, const ProgramSource& source, const RunBudget& budget) {
             // Compile errors are raised before anything reaches the catalog.
             return h.admit(h.compile(source, budget));
           })
      .def(
          "run",
          [](LocalProgramHost& h, const ProgramVersion& version, const py::object& input, const RunBudget& budget,
             std::string trace_id) {
            return call_runtime(h, version, input, budget, std::move(trace_id),
                                [](ProgramRuntime& r, auto&&... args) { return r.run(std::forward<decltype(args)>(args)...); });
          },
          py::arg("version"), py::arg("input"), py::arg("budget"), py::arg("trace_id") = "python-program")
      .def(
          "start",
          [](LocalProgramHost& h, const ProgramVersion& version, const py::object& input, const RunBudget& budget,
             std::string trace_id) {
            return call_runtime(h, version, input, budget, std::move(trace_id),
                                [](ProgramRuntime& r, auto&&... args) { return r.start(std::forward<decltype(args)>(args)...); });
          },
          py::arg("version"), py::arg("input"), py::arg("budget"), py::arg("trace_id") = "python-program")
      .def(
          "resume",
          [](LocalProgramHost& h, std::string run_id, const py::object& value, std::string pending_id,
             std::string trace_id) {
            // The value is converted while the lock is held; unlike run and start, the call then
            // releases the lock directly, with no signal watch.
            ProgramResume resume{py_to_json(value), std::move(trace_id), nullptr, std::move(pending_id)};
            LockReleased released;
            return h.runtime->resume(h.owner_scope, run_id, std::move(resume));
          },
          py::arg("run_id"), py::arg("value"), py::arg("pending_id") = "", py::arg("trace_id") = "python-program-resume");

  // Runtimes are stopped before the join, bounded by the deadline, waits for them; a join that
  // overruns is left detached by finish_within.
  add_shutdown_hook(ShutdownStage::Runs, [](ShutdownClock::time_point deadline) {
    stop_program_runtimes();
    finish_within(deadline, [] { join_program_runtimes(); });
  });
}

}  // namespace quillmar::pybind
