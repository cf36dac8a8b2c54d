/*
 * Exposes the host-side tool execution policy types: the ToolConcurrency enum, the
 * ToolExecutionPolicy value type, a ToolExecutionPolicyRegistry keyed by exact tool name, and the
 * ToolExecutionController built around a registry and installed on an engine. A host fills a
 * registry with upsert and set_default, builds a controller from it, and passes the controller to
 * set_tool_execution_controller. Registries and controllers are held by shared_ptr, so one
 * registry object can be passed to several controllers and one controller to several engines.
 */
#include "common.hpp"
#include "graph/engine/graph_bindings.hpp"
#include "graph/engine/graph_engine_methods.hpp"
#include "quillmar_core/graph/graph_engine.hpp"
#include "quillmar_core/tool_execution_policy.hpp"

namespace quillmar::pybind {

void bind_tool_policies(py::module_& m) {
  py::enum_<ToolConcurrency>(m, "ToolConcurrency", "Host-declared concurrency contract for one named tool.")
      .value("Reentrant", ToolConcurrency::Reentrant)
      .value("KeyedExclusive", ToolConcurrency::KeyedExclusive)
      .value("Exclusive", ToolConcurrency::Exclusive)
      .value("Capacity", ToolConcurrency::Capacity)
      .value("SingleFlight", ToolConcurrency::SingleFlight)
      .value("ExternalLimited", ToolConcurrency::ExternalLimited);

  // Default-constructed, so unset fields keep ToolExecutionPolicy's C++ defaults; validate is only
  // run when called from Python, never by a setter here.
  py::class_<ToolExecutionPolicy>(m, "ToolExecutionPolicy",
                                  "Host-owned execution policy. The default is keyed-exclusive: repeated calls to one "
                                  "tool serialize until the host explicitly widens it.")
      .def(py::init<>())
      .def_property(
          "concurrency", [](const ToolExecutionPolicy& p) { return p.concurrency; },
          [](ToolExecutionPolicy& p, ToolConcurrency concurrency) { p.concurrency = concurrency; })
      .def_readwrite("capacity", &ToolExecutionPolicy::capacity)
      .def_readwrite("max_pending", &ToolExecutionPolicy::max_pending)
      .def_readwrite("resource_key_template", &ToolExecutionPolicy::resource_key_template)
      .def("validate", &ToolExecutionPolicy::validate);

  using Registry = ToolExecutionPolicyRegistry;
  // The shared_ptr holder lets Python and a controller built from this registry refer to one
  // registry object, which the policies property returns.
  py::class_<Registry, std::shared_ptr<Registry>>(m, "ToolExecutionPolicyRegistry",
                                                  "Thread-safe host-owned policies keyed by exact tool name.")
      .def(py::init<>())
      .def(
          "upsert",
          [](Registry& registry, std::string tool_name, const ToolExecutionPolicy& policy) {
            // tool_name is moved into upsert and policy is passed by reference.
            registry.upsert(std::move(tool_name), policy);
          },
          py::arg("tool_name"), py::arg("policy"), "Replace the host policy for one exact tool name.")
      .def(
          "erase", [](Registry& registry, const std::string& tool_name) { registry.erase(tool_name); },
          py::arg("tool_name"))
      .def(
          "set_default", [](Registry& registry, const ToolExecutionPolicy& policy) { registry.set_default(policy); },
          py::arg("policy"))
      .def(
          "resolve", [](const Registry& registry, const std::string& tool_name) { return registry.resolve(tool_name); },
          py::arg("tool_name"));

  py::class_<ToolExecutionController, std::shared_ptr<ToolExecutionController>>(
      m, "ToolExecutionController",
      "Host-shareable boundary that enforces ToolExecutionPolicyRegistry before every graph tool invocation.")
      .def(py::init([](std::shared_ptr<Registry> policies) {
             // The default None arrives as an empty shared_ptr and is stored in config.policies as
             // is.
             ToolExecutionControllerConfig config;
             config.policies = std::move(policies);
             return std::make_shared<ToolExecutionController>(std::move(config));
           }),
           py::arg("policies") = py::none(),
           "Create a controller. Pass one registry to share resource limits across engines.")
      .def_property_readonly("policies", &ToolExecutionController::policies);
}

void bind_set_tool_execution_controller(GraphEngineClass& cls) {
  // Bound straight to the C++ member with no wrapper, so unlike set_tool_gate no held-object step
  // runs here.
  cls.def("set_tool_execution_controller", &graph::GraphEngine::set_tool_execution_controller, py::arg("controller"),
          "Install the host-owned tool execution controller. Its policies survive run() and resume(); configure "
          "before concurrent use. Pass None to restore the conservative process-default policy.");
}

}  // namespace quillmar::pybind
