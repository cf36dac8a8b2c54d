#include "argument_errors.hpp"
#include "common.hpp"
#include "graph/engine/async_runs.hpp"
#include "graph/engine/graph_bindings.hpp"
#include "graph/engine/graph_engine_methods.hpp"
#include "graph/node/tools/tools.hpp"
#include "module/held_objects.hpp"
#include "module/signal_watch.hpp"
#include "store/store_bindings.hpp"
#include "quillmar_core/graph/graph_engine.hpp"
#include "quillmar_core/graph/node_factory.hpp"
#include "module/python_entry.hpp"

namespace quillmar::pybind {

using graph::GraphEngine;
using graph::RunConfig;
using graph::RunMetadata;
using graph::RunResult;

namespace {

// `obj` as T, or pybind11's cast errors: RuntimeError naming the type, or an empty one for None.
template <typename T>
T load(const py::object& obj) {
  if (obj.is_none()) throw std::runtime_error("");
  py::detail::make_caster<T> caster;
  if (!caster.load(obj, true)) throw_cast_error(obj);
  return py::detail::cast_op<T>(std::move(caster));
}

std::shared_ptr<graph::CheckpointStore> load_checkpoint_store(const py::object& store) {
  if (store.is_none()) return nullptr;
  return load<std::shared_ptr<graph::CheckpointStore>>(store);
}

json resume_json(const py::object& value) { return value.is_none() ? json() : py_to_json(value); }

// Prints a Python error raised by a stream callback the way the interpreter prints an unhandled
// one, and clears it; the run goes on.
void print_callback_error(py::error_already_set& error) {
  PyErr_Display(error.type().ptr(), error.value().ptr(), error.trace() ? error.trace().ptr() : Py_None);
}

// The engine's event sink for a Python stream callback: one interpreter-lock section per event.
// KeyboardInterrupt and SystemExit stop the run and reach the caller through `watch`.
graph::EventCallback stream_callback(py::function callback, std::shared_ptr<SignalWatch> watch) {
  std::shared_ptr<py::object> held = hold_py(std::move(callback));
  return [held, watch](const graph::GraphEvent& event) {
    PythonLock gil;
    try {
      call_from_engine(*held, py::cast(graph::GraphEvent(event)));
    } catch (py::error_already_set& error) {
      if (ends_the_call(error)) {
        watch->interrupt(error);
      } else {
        print_callback_error(error);
      }
    }
  };
}

constexpr const char* kCompileDoc =
    "Compile a graph from a JSON-shaped Python dict.\n\nArgs:\n    definition: JSON graph definition (nodes, edges, "
    "channels).\n    ctx: NodeContext providing the LLM provider, tools, model, system instructions.\n    store: "
    "Optional CheckpointStore for HITL / resume / multi-turn. Same trailing arg as the C++ ``compile(def, ctx, "
    "store)`` 3-param overload \xE2\x80\x94 call as ``GraphEngine.compile(definition, ctx, store)`` or leave default and "
    "use ``engine.set_checkpoint_store(...)`` afterwards (both shapes equivalent).\n\nRaises ``RuntimeError`` on bad "
    "shape.";

constexpr const char* kResumeDoc =
    "Continue an interrupted run, synchronously.\n\n``resume_value`` is the human's answer. The resumed node reads it "
    "from ``input.ctx.resume_value``; graphs with a ``messages`` channel also receive it as a user turn there.\n\n"
    "Until now only ``resume_async`` was bound, so answering an approval prompt meant standing up an asyncio loop to "
    "do it (issue #94).";

}  // namespace

void bind_export_schema(py::module_& m) {
  m.def(
      "export_schema", []() { return json_to_py(graph::NodeFactory::instance().export_schema()); },
      "Return the engine's topology JSON Schema (Draft 2020-12) as a dict. Drift-proof palette source for external "
      "tooling.");
}

void bind_graph_engine(py::module_& m) {
  GraphEngineClass cls(
      m, "GraphEngine", py::dynamic_attr(), collected_by_gc(),
      "Compiled graph runtime. Construct via GraphEngine.compile(), then call run() or run_stream(). Single instance "
      "is safe to share across threads with distinct thread_ids.");
  cls.def_static(
          "compile",
          [](py::object definition, py::object ctx, py::object store) {
            // The engine keeps its own copy of the context; compiling builds Python nodes, so the
            // interpreter lock stays held. The Python tools and nodes go to the engine's object.
            HeldObjects held;
            graph::NodeContext context = load<const graph::NodeContext&>(ctx);
            apply_python_tools(ctx, context);
            auto checkpoint_store = load_checkpoint_store(store);
            json def = py_to_json(definition);
            std::shared_ptr<GraphEngine> engine = GraphEngine::compile(def, context, std::move(checkpoint_store));
            held.attach_to(engine);
            py::object self = py::cast(std::move(engine));
            self.attr("_pycontext") = ctx;
            self.attr("_pycheckpointstore") = store;
            return self;
          },
          py::arg("definition"), py::arg("ctx"), py::arg("store") = py::none(), kCompileDoc)
      .def(
          "run",
          [](GraphEngine& engine, const RunConfig* config, py::object metadata) {
            // Copies taken under the lock: another Python thread may change the objects meanwhile.
            RunConfig run_config = required(config);
            RunMetadata run_metadata = metadata.is_none() ? RunMetadata{} : load<const RunMetadata&>(metadata);
            return wait_for_engine([&] { return engine.run(run_config, run_metadata); });
          },
          py::arg("config"), py::arg("metadata") = py::none(),
          "Run the graph synchronously to completion (or interrupt).");
  bind_engine_store_methods(cls);
  bind_set_tool_gate(cls);
  bind_set_tool_execution_controller(cls);
  bind_set_hook_runtime(cls);
  bind_set_runtime_interposition(cls);
  cls.def(
          "resume",
          [](GraphEngine& engine, const std::string& thread_id, py::object resume_value) {
            json value = resume_json(resume_value);
            return wait_for_engine([&] { return engine.resume(thread_id, value, {}); });
          },
          py::arg("thread_id"), py::arg("resume_value") = py::none(), kResumeDoc)
      .def(
          "resume_from",
          [](GraphEngine& engine, const RunConfig* config, std::string checkpoint_id, py::object resume_value,
             py::object metadata) {
            RunConfig run_config = required(config);
            json value = resume_json(resume_value);
            RunMetadata run_metadata = metadata.is_none() ? RunMetadata{} : load<const RunMetadata&>(metadata);
            return wait_for_engine([&] {
              return engine.resume_from(std::move(run_config), std::move(checkpoint_id), std::move(value), {},
                                        std::move(run_metadata), graph::RunResources{});
            });
          },
          py::arg("config"), py::arg("checkpoint_id"), py::arg("resume_value") = py::none(),
          py::arg("metadata") = py::none(), "Resume from exactly checkpoint_id. Never substitutes a newer checkpoint.")
      .def(
          "run_stream",
          [](GraphEngine& engine, const RunConfig* config, py::function callback) {
            RunConfig run_config = required(config);
            auto watch = std::make_shared<SignalWatch>();
            graph::EventCallback on_event = stream_callback(std::move(callback), watch);
            RunResult result = wait_for_engine(*watch, [&] { return engine.run_stream(run_config, on_event); });
            on_event = nullptr;  // drops the callback (under the lock, through its holder)
            return result;
          },
          py::arg("config"), py::arg("callback"),
          "Run the graph and invoke `callback(GraphEvent)` for every event admitted by config.stream_mode. Exceptions "
          "raised from the Python callback are printed to stderr and swallowed; they do not abort the run. "
          "KeyboardInterrupt and SystemExit are not swallowed: they cancel the run and are raised to the caller.");
  bind_thread_state(cls);
  bind_tuning(cls);
  cls.def(
          "set_checkpoint_store",
          [](py::object self, py::object store) {
            auto checkpoint_store = load_checkpoint_store(store);
            self.cast<GraphEngine&>().set_checkpoint_store(std::move(checkpoint_store));
            self.attr("_pycheckpointstore") = store;
          },
          py::arg("store"),
          "Wire a CheckpointStore instance into the engine. Required before update_state() / fork(); without it those "
          "methods raise. Pass an InMemoryCheckpointStore() for ephemeral in-process state. Must be called before any "
          "run().");
  bind_async_runs(cls);
  cls.def_property_readonly("name", &GraphEngine::get_graph_name);
  explain_unencodable_arguments(cls, {"resume", "resume_from", "get_state", "get_state_history", "update_state", "fork",
                                      "set_node_retry_policy", "set_node_cache_enabled", "resume_async"});
}

}  // namespace quillmar::pybind
