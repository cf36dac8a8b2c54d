#pragma once
// What the phases of one compilation share: the source, where the script made each part of the
// document, and the diagnostics found so far.
#include <cstddef>
#include <cstdint>
#include <optional>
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
  // goes into `related`), else at the path. Past kMaxListedDiagnosticBytes of diagnostics, the
  // rest are only counted: a document of 16 MiB can hold hundreds of thousands of faults, each
  // diagnostic repeating a long name.
  void report(std::uint8_t phase, const Finding& finding, bool warning = false);
  // Throws ProgramCompileError when errors were found.
  void stop_on_errors() const;
  // The warnings a sealed bundle carries.
  std::vector<Diagnostic> bundle_warnings() const;

 private:
  std::uint32_t line_of(const std::string& path) const;
  // DIAG_OMITTED or W_DIAG_OMITTED for what report() only counted, if anything.
  std::optional<Diagnostic> omitted() const;

  std::size_t listed_bytes_ = 0;
  std::uint64_t omitted_errors_ = 0;
  std::uint64_t omitted_warnings_ = 0;
  std::uint8_t omitted_phase_ = 0;
};

// How much of a compile's diagnostics (messages, locations and witnesses, and a little for each)
// is listed.
inline constexpr std::size_t kMaxListedDiagnosticBytes = 1 << 20;

// Phases 4 and 5: node configurations against their schemas, then each graph's topology against
// the snapshot.
void check_registry_use(CompileContext& ctx);
void check_graphs(CompileContext& ctx);

}  // namespace quillmar::program::detail
