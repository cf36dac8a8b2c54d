#include "quillmar_core/graph/graph_validator.hpp"

namespace quillmar::graph {

bool ValidationReport::has_errors() const {
  for (const auto& d : diagnostics)
    if (d.severity == "error") return true;
  return false;
}

std::vector<const Diagnostic*> ValidationReport::errors() const {
  std::vector<const Diagnostic*> out;
  for (const auto& d : diagnostics)
    if (d.severity == "error") out.push_back(&d);
  return out;
}

std::vector<const Diagnostic*> ValidationReport::warnings() const {
  std::vector<const Diagnostic*> out;
  for (const auto& d : diagnostics)
    if (d.severity != "error") out.push_back(&d);
  return out;
}

std::string ValidationReport::summary() const {
  std::string text;
  for (const auto& d : diagnostics) text += d.severity + " " + d.code + " " + d.path + ": " + d.message + "\n";
  return text;
}

ValidationReport GraphValidator::validate(const CompiledGraph&) { return {}; }

}  // namespace quillmar::graph
