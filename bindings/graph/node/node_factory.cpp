#include <unordered_map>

#include "common.hpp"
#include "graph/node/node_api.hpp"
#include "module/held_objects.hpp"
#include "quillmar_core/errors.hpp"
#include "quillmar_core/graph/node_factory.hpp"
#include "module/python_entry.hpp"

namespace quillmar::pybind {

using graph::NodeContext;
using graph::NodeFactory;

py::dict registry_dict(const py::handle& module, const char* name) {
  // Registries are read at every reducer, condition and factory call: their names are made once.
  static auto* const names = new std::unordered_map<const char*, PyObject*>();  // under the lock; kept for good
  auto it = names->find(name);
  if (it == names->end()) {
    PyObject* interned = PyUnicode_InternFromString(name);
    if (!interned) throw py::error_already_set();
    it = names->emplace(name, interned).first;
  }
  py::object value = module.attr(py::handle(it->second));
  if (PyDict_Check(value.ptr())) return py::reinterpret_borrow<py::dict>(value);
  return py::dict(value);
}

py::object registry_entry(const char* registry, const std::string& name) {
  py::dict entries = registry_dict(package_module(), registry);
  PyObject* found = PyDict_GetItemWithError(entries.ptr(), py::str(name).ptr());
  if (!found && PyErr_Occurred()) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(found);
}

py::object package_module() {
  // Made under the lock without a C++ guard (one waited on with the lock held deadlocks when making
  // the object lets the lock go); kept for the process.
  static PyObject* name = nullptr;
  if (!name) name = PyUnicode_InternFromString("quillmar_engine._quillmar");
  if (!name) throw py::error_already_set();
  PyObject* loaded = PyImport_GetModule(name);
  if (loaded) return py::reinterpret_steal<py::object>(loaded);
  if (PyErr_Occurred()) throw py::error_already_set();
  return py::module_::import("quillmar_engine._quillmar");
}

namespace {

// "node 'a' (type 't')": the node a factory was building, for its errors.
std::string node_label(const std::string& name, const std::string& type) {
  return "node " + quote_text(name) + " (type " + quote_text(type) + ")";
}

// The factory's own TypeError when the call itself failed because the factory does not take
// (name, config, ctx), as one that says so; any other error is left as it is.
void explain_factory_signature(py::error_already_set& error, const py::handle& factory, const py::tuple& args,
                               const std::string& label) {
  if (!error.matches(PyExc_TypeError)) return;
  try {
    py::object signature = py::module_::import("inspect").attr("signature")(factory);
    signature.attr("bind")(*args);
    return;  // the arguments fit: the factory raised the TypeError itself
  } catch (py::error_already_set& mismatch) {
    if (!mismatch.matches(PyExc_TypeError)) return;  // no signature to check against
  }
  py::object explained = py::reinterpret_borrow<py::object>(PyExc_TypeError)(
      label + ": the factory " + callable_name(factory) + " cannot be called as factory(name, config, ctx) (" +
      py::str(error.value()).cast<std::string>() +
      "); register a callable taking those three arguments, for example lambda name, config, ctx: MyNode(name)");
  PyException_SetCause(explained.ptr(), error.value().inc_ref().ptr());
  PyErr_SetObject(PyExc_TypeError, explained.ptr());
  throw py::error_already_set();
}

// Installed in the engine's NodeFactory for one Python node type; holds only the type's name and
// finds the Python factory in _python_factories at every node it builds.
struct PythonNodeFactory {
  std::string type;

  std::unique_ptr<graph::GraphNode> operator()(const std::string& name, const json& config,
                                               const NodeContext& ctx) const {
    return call_python([&] { return build(name, config, ctx); });
  }

 private:
  std::unique_ptr<graph::GraphNode> build(const std::string& name, const json& config, const NodeContext& ctx) const {
    PythonLock gil;
    py::object entry = registry_entry("_python_factories", type);
    if (!entry)
      throw std::runtime_error("quillmar: node type " + quote_text(type) +
                               " is registered with the C++ NodeFactory but missing from the Python factory "
                               "registry \xE2\x80\x94 did you call register_type from a different interpreter?");
    py::function factory{entry};
    py::tuple args = py::make_tuple(py::str(name), json_to_py(config), py::cast(ctx, py::return_value_policy::copy));
    py::object node;
    try {
      // What the factory's own Python code holds belongs to whatever it builds, not to this engine.
      HeldObjects unattached;
      node = py::reinterpret_steal<py::object>(call_stopping_at_exit(factory.ptr(), args.ptr()));
      if (!node) throw py::error_already_set();
    } catch (py::error_already_set& error) {
      explain_factory_signature(error, factory, args, node_label(name, type));
      throw;
    }
    // A node the engine could never run fails the compile rather than the run.
    if (node.is_none() || !py::hasattr(node, "run"))
      throw py::type_error(node_label(name, type) + ": the factory " + callable_name(factory) + " returned " +
                           (node.is_none() ? std::string("None")
                                           : py::type::handle_of(node).attr("__name__").cast<std::string>()) +
                           "; it must return a node, such as an instance of a GraphNode subclass");
    return make_python_node(std::move(node));
  }
};

}  // namespace

void bind_node_factory(py::module_& m) {
  m.attr("_python_factories") = py::dict();
  m.def(
      "_register_python_factory_internal",
      [](const std::string& type) { NodeFactory::instance().register_type(type, PythonNodeFactory{type}); },
      py::arg("type"),
      "Internal: wires the C++ NodeFactory entry for `type` to the Python callable in `_python_factories[type]`. "
      "Called by NodeFactory.register_type after the dict slot is populated.");

  py::handle module = m;
  py::class_<NodeFactory, std::unique_ptr<NodeFactory, py::nodelete>>(
      m, "NodeFactory",
      "Registry of node-type factories used by GraphEngine.compile() to instantiate nodes by their JSON \"type\". "
      "Built-in types: \"llm_call\", \"tool_dispatch\", \"intent_classifier\", \"subgraph\". Register custom Python "
      "node types via NodeFactory.register_type().")
      .def_static(
          "register_type",
          [module](const std::string& type, const py::function& factory) {
            py::dict factories = registry_dict(module, "_python_factories");
            factories[py::str(type)] = factory;
            module.attr("_register_python_factory_internal")(type);
          },
          py::arg("type"), py::arg("factory"),
          "Register a Python callable as the factory for a node type. The callable is invoked as "
          "`factory(name, config_dict, ctx)` during GraphEngine.compile() and must return a quillmar.GraphNode "
          "subclass instance.")
      .def_static(
          "instance", []() { return &NodeFactory::instance(); }, py::return_value_policy::reference,
          "Return the singleton NodeFactory instance. Provided for API parity with the C++ side; equivalent to "
          "using the static `register_type` directly.");
}

}  // namespace quillmar::pybind
