#pragma once
// Topology checks of a compiled graph, reported as diagnostics (docs/dsl.md section 5).
#include <functional>
#include <string>
#include <vector>

#include "quillmar_core/graph/compiled_graph.hpp"
#include "quillmar_core/json.hpp"

namespace quillmar::graph {

struct Diagnostic {
  std::string code;      // E3 ... E11
  std::string severity;  // "error" or "warning"
  std::string path;      // JSON-path-like, e.g. $.edges[2].to
  std::string message;   // self-contained
  json witness;          // the offending thing itself
  std::string rule;      // short name of the check, e.g. "dangling-edge"
};

struct ValidationReport {
  std::vector<Diagnostic> diagnostics;

  bool has_errors() const;
  std::vector<const Diagnostic*> errors() const;
  std::vector<const Diagnostic*> warnings() const;
  // One line per diagnostic: "<severity> <code> <path>: <message>".
  std::string summary() const;
};

// Which names the checks accept; the default asks the process-wide registries.
struct RegistryResolver {
  std::function<bool(const std::string&)> has_node_type;
  std::function<bool(const std::string&)> has_reducer;
  std::function<bool(const std::string&)> has_condition;

  static RegistryResolver process();
};

class GraphValidator {
 public:
  static ValidationReport validate(const CompiledGraph& graph);
  static ValidationReport validate(const CompiledGraph& graph, const RegistryResolver& registries);
};

}  // namespace quillmar::graph
