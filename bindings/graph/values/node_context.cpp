#include "common.hpp"
#include "graph/values/graph_values.hpp"
#include "module/held_objects.hpp"
#include "quillmar_core/graph/node_context.hpp"

namespace quillmar::pybind {

using graph::NodeContext;

void bind_node_context(py::module_& m) {
  py::class_<NodeContext>(m, "NodeContext", py::dynamic_attr(), collected_by_gc(),
                          "Dependency-injection container for graph nodes: provider, tools, model, system "
                          "instructions, plus an extra_config dict for node-type-specific settings.")
      // The context owns its tools jointly with their Python objects, so a graph compiled from it can
      // use them for as long as it lives. The provider's Python object lives as long as the context
      // (keep_alive), so a provider written in Python keeps its overrides.
      .def(py::init([](std::shared_ptr<Provider> provider, std::vector<std::shared_ptr<Tool>> tools,
                       std::string model, std::string instructions, py::object extra_config) {
             auto ctx = std::make_unique<NodeContext>();
             ctx->provider = std::move(provider);
             ctx->tools = std::move(tools);
             ctx->model = std::move(model);
             ctx->instructions = std::move(instructions);
             ctx->extra_config = py_to_json(extra_config);
             return ctx;
           }),
           py::arg("provider") = py::none(), py::arg("tools") = py::list(), py::arg("model") = "",
           py::arg("instructions") = "", py::arg("extra_config") = py::dict(), py::keep_alive<1, 2>())
      .def_property(
          "provider", [](const NodeContext& ctx) { return ctx.provider; },
          [](py::object self, py::object value) {
            std::shared_ptr<Provider> provider;
            if (!value.is_none()) {
              py::detail::make_caster<std::shared_ptr<Provider>> caster;
              if (!caster.load(value, true)) throw_cast_error(value);
              provider = py::detail::cast_op<std::shared_ptr<Provider>>(std::move(caster));
            }
            // Keeps a provider written in Python alive as long as the context.
            self.attr("_pyprovider") = value;
            self.cast<NodeContext&>().provider = std::move(provider);
          })
      .def_readwrite("model", &NodeContext::model)
      .def_readwrite("instructions", &NodeContext::instructions)
      .def_property(
          "extra_config", [](const NodeContext& ctx) { return json_to_py(ctx.extra_config); },
          [](NodeContext& ctx, py::object value) { ctx.extra_config = py_to_json(value); });
}

}  // namespace quillmar::pybind
