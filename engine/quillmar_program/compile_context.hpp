#pragma once
// What the phases of one compilation share: the source, where the script made each part of the
// document, and the diagnostics found so far.
#include <cstdint>
#include <string>
#include <vector>

#include "diagnostics.hpp"
#include "program_document.hpp"
#include "quillmar_core/json.hpp"
#include "quillmar_program/registry.hpp"
#include "quillmar_program/source.hpp"

namespace quillmar::program::detail {

class CompileContext {
 public:
  CompileContext(const ProgramSource& source, const RegistrySnapshot& registry)
      : source(source), registry(registry) {}

  const ProgramSource& source;
  const RegistrySnapshot& registry;
  json document;
  json sites = json::object();  // {document path: script line}
  std::vector<Diagnostic> errors;
  std::vector<Diagnostic> warnings;

  // A diagnostic about a document path: at the script line that made it when known (the path then
  // goes into `related`), else at the path.
  void report(std::uint8_t phase, const Finding& finding, bool warning = false);
  // Throws ProgramCompileError when errors were found.
  void stop_on_errors() const;

 private:
  std::uint32_t line_of(const std::string& path) const;
};

// Phases 4 and 5: node configurations against their schemas, then each graph's topology against
// the snapshot.
void check_registry_use(CompileContext& ctx);
void check_graphs(CompileContext& ctx);

}  // namespace quillmar::program::detail
