/*
 * Exposes two graph-definition helpers to Python. validate compiles a definition with a default
 * node context and runs the validator over the compiled graph. upgrade_topology rewrites a
 * definition to the latest schema. Both accept any Python object that converts to JSON.
 */
#include "common.hpp"
#include "quillmar_core/graph/graph_compiler.hpp"
#include "quillmar_core/graph/graph_validator.hpp"
#include "store/store_bindings.hpp"

namespace quillmar::pybind {

using graph::GraphCompiler;

void bind_validate(py::module_& m) {
  m.def(
      "validate",
      [](py::object definition) {
        const graph::NodeContext context;
        graph::ValidationReport report;
        {
          const json converted = py_to_json(definition);
          const graph::CompiledGraph compiled = GraphCompiler::compile(converted, context);
          report = graph::GraphValidator::validate(compiled);
        }
        return report;
      },
      py::arg("definition"),
      "Check a graph definition and hand back the report \xE2\x80\x94 dangling edges, unreachable nodes, dead barriers "
      "\xE2\x80\x94 instead of finding out when compile() throws.\n\n    report = qm.validate(definition)\n    if "
      "report.has_errors():\n        print(report.summary())\n");
}

void bind_upgrade_topology(py::module_& m) {
  m.def(
      "upgrade_topology",
      [](py::object definition) { return json_to_py(GraphCompiler::upgrade_to_latest(py_to_json(definition))); },
      py::arg("definition"),
      "Return a lossless strict-schema upgrade of a legacy graph definition. Ignored legacy fields are preserved as "
      "x-upgraded-* annotations.");
}

}  // namespace quillmar::pybind
