/*
 * Bridges Python reducers and conditions into the engine's C++ singleton registries. Registration
 * stores the callable in a module-level dict (_python_reducers or _python_conditions) and then
 * calls an internal module function that installs a PythonReducer or PythonCondition holding only
 * the name. At each engine call that object takes the Python lock, looks the callable up by name,
 * converts the JSON values or lends the graph state, and converts the result back. Because the
 * lookup happens per call, re-registering a name swaps the dict entry that later calls find. A
 * name present in the C++ registry but absent from the dict raises a runtime_error at call time.
 */
#include "common.hpp"
#include "graph/engine/graph_bindings.hpp"
#include "graph/node/node_api.hpp"
#include "quillmar_core/errors.hpp"
#include "quillmar_core/graph/condition_registry.hpp"
#include "quillmar_core/graph/reducer_registry.hpp"
#include "module/python_entry.hpp"
#include "quillmar_core/wait_watch.hpp"
#include "module/stoppable_python.hpp"

namespace quillmar::pybind {

using graph::ConditionRegistry;
using graph::ReducerRegistry;

namespace {

// Installed in the engine's registries: each holds only a name and finds the Python callable in the
// package module's registry dict at every call.
struct PythonReducer {
  // Only the name is kept, so copying or destroying this functor touches no Python object and
  // needs no lock.
  std::string name;

  // Called by a run (or update_state, which nothing stops): the run's stop ends the wait for it.
  json operator()(const json& current, const json& incoming) const {
    const CallStop stop = current_run_call_stop();
    // When runs_in_place says so, the merge runs here through call_python with the arguments by
    // reference; the other path gives its lambda copies of name and both JSON values, so the
    // lambda owns everything it reads.
    if (runs_in_place(stop)) return call_python([&] { return merge(name, current, incoming); });
    return call_python_unless_stopped(
        stop, [name = name, current, incoming] { return merge(name, current, incoming); },
        "reducer " + quote_text(name));
  }

  static json merge(const std::string& name, const json& current, const json& incoming) {
    // The lock is taken before any Python object is touched, including the registry lookup.
    PythonLock gil;
    py::object reducer = registry_entry("_python_reducers", name);
    // A null lookup result raises here instead of calling, with a message naming the reducer.
    if (!reducer)
      throw std::runtime_error("quillmar: reducer " + quote_text(name) +
                               " is registered with the C++ ReducerRegistry but missing from the Python reducer "
                               "registry \xE2\x80\x94 did you call register_reducer from a different interpreter?");
    // Both values are decoded into Python objects and the result must encode back to JSON; with
    // the docstring's sum reducer, current null and incoming 3 become None and 3, and (None or 0)
    // + 3 returns 3.
    return py_to_json(call_from_engine(reducer, json_to_py(current), json_to_py(incoming)));
  }
};

// Condition counterpart of PythonReducer: asks the Python predicate which route key to take for a
// graph state, and like it keeps only the name.
struct PythonCondition {
  std::string name;

  std::string operator()(const graph::GraphState& state) const {
    const CallStop stop = current_run_call_stop();
    if (runs_in_place(stop)) return call_python([&] { return route(name, state); });
    // Unlike the in-place path, this lambda captures name and a full copy of state rather than a
    // reference.
    return call_python_unless_stopped(
        stop, [name = name, state] { return route(name, state); }, "condition " + quote_text(name));
  }

  static std::string route(const std::string& name, const graph::GraphState& state) {
    PythonLock gil;
    py::object condition = registry_entry("_python_conditions", name);
    if (!condition)
      throw std::runtime_error("quillmar: condition " + quote_text(name) +
                               " is registered with the C++ ConditionRegistry but missing from the Python condition "
                               "registry \xE2\x80\x94 did you call register_condition from a different interpreter?");
    CallScopeGuard call;  // the state is lent for this call only
    // The state is passed as a LentGraphState pointing at state together with the guard's scope,
    // not converted; the return must cast to std::string, so a predicate returning None raises a
    // cast error.
    return call_from_engine(condition, LentGraphState{&state, call.scope()}).cast<std::string>();
  }
};

constexpr const char* kReducerRegistryDoc =
    "Singleton registry mapping reducer names to merge functions. Built-in reducers: \"overwrite\", \"append\". Use "
    "register_reducer() to add custom Python reducers; the callable is invoked as `fn(current, incoming) -> merged` "
    "where current/incoming are Python objects (dict / list / scalar) decoded from the channel JSON.";

constexpr const char* kRegisterReducerDoc =
    "Register a Python callable as a reducer. The callable is invoked as `reducer(current, incoming)` \xE2\x80\x94 both "
    "are decoded from JSON into Python objects \xE2\x80\x94 and must return a JSON-serialisable result. Re-registering "
    "an existing name replaces the previous reducer.\n\nExample::\n\n    def sum_reducer(current, incoming):\n        "
    "return (current or 0) + incoming\n\n    qm.ReducerRegistry.register_reducer(\"sum\", sum_reducer)\n\n    # Now "
    "`\"reducer\": \"sum\"` works in your channels.";

constexpr const char* kConditionRegistryDoc =
    "Singleton registry mapping conditional-edge condition names to predicate functions. Built-in conditions: "
    "\"has_tool_calls\", \"route_channel\". Use register_condition() to add custom Python conditions; the callable is "
    "invoked as `fn(state) -> str` and must return one of the keys in the conditional edge's `routes` map.";

constexpr const char* kRegisterConditionDoc =
    "Register a Python callable as a condition. The callable is invoked as `condition(state)` where state is a "
    "GraphState wrapper (use state.get(channel) / state.get_messages() to inspect). Must return a string key matching "
    "one of the routes in the conditional edge.\n\nExample::\n\n    def is_long(state):\n        msgs = "
    "state.get(\"messages\") or []\n        return \"long\" if len(msgs) > 10 else \"short\"\n\n    "
    "qm.ConditionRegistry.register_condition(\"is_long\", is_long)";

// Stores `callable` under `name` in the module's dict `registry`, then calls the module's
// attribute `internal` (looked up now) to wire the engine's entry.
void register_python(const py::handle& module, const char* registry, const char* internal, const std::string& name,
                     const py::function& callable) {
  // Writing under an existing name replaces the earlier callable.
  py::dict entries = registry_dict(module, registry);
  entries[py::str(name)] = callable;
  // The dict is written first, so the engine entry finds the callable on its very first call.
  module.attr(internal)(name);
}

}  // namespace

void bind_registries(py::module_& m) {
  // These module attributes are where every per-call lookup reads; both start empty.
  m.attr("_python_reducers") = py::dict();
  m.attr("_python_conditions") = py::dict();
  m.def(
      "_register_python_reducer_internal",
      [](const std::string& name) { ReducerRegistry::instance().register_reducer(name, PythonReducer{name}); },
      py::arg("name"),
      "Internal: wires the C++ ReducerRegistry slot for `name` to the Python callable in `_python_reducers[name]`. "
      "Called by ReducerRegistry.register_reducer.");
  m.def(
      "_register_python_condition_internal",
      [](const std::string& name) { ConditionRegistry::instance().register_condition(name, PythonCondition{name}); },
      py::arg("name"),
      "Internal: wires the C++ ConditionRegistry slot for `name` to the Python callable in `_python_conditions[name]`. "
      "Called by ConditionRegistry.register_condition.");

  // A py::handle holds no reference; the static methods capture it by value so registration always
  // writes into this module's dicts.
  py::handle module = m;
  // The py::nodelete holder means Python never deletes the singleton, which instance() hands out
  // by reference.
  py::class_<ReducerRegistry, std::unique_ptr<ReducerRegistry, py::nodelete>>(m, "ReducerRegistry",
                                                                              kReducerRegistryDoc)
      .def_static(
          "register_reducer",
          [module](const std::string& name, const py::function& reducer) {
            register_python(module, "_python_reducers", "_register_python_reducer_internal", name, reducer);
          },
          py::arg("name"), py::arg("reducer"), kRegisterReducerDoc)
      .def_static(
          "instance", []() { return &ReducerRegistry::instance(); }, py::return_value_policy::reference,
          "Return the singleton ReducerRegistry instance.");

  // Same holder and reference return as ReducerRegistry, for the condition singleton.
  py::class_<ConditionRegistry, std::unique_ptr<ConditionRegistry, py::nodelete>>(m, "ConditionRegistry",
                                                                                  kConditionRegistryDoc)
      .def_static(
          "register_condition",
          [module](const std::string& name, const py::function& condition) {
            register_python(module, "_python_conditions", "_register_python_condition_internal", name, condition);
          },
          py::arg("name"), py::arg("condition"), kRegisterConditionDoc)
      .def_static(
          "instance", []() { return &ConditionRegistry::instance(); }, py::return_value_policy::reference,
          "Return the singleton ConditionRegistry instance.");
}

}  // namespace quillmar::pybind
