/*
 * Shared state for one compilation. Phases report findings, which become diagnostics placed at a
 * script line when the source is JavaScript and a site is known, and otherwise at the document
 * path. Once about kMaxListedDiagnosticBytes have been listed, further findings are only counted.
 * After each phase, stop_on_errors turns any errors into a ProgramCompileError; a clean compile
 * instead hands its warnings to the bundle.
 */
#include "compile_context.hpp"

#include "quillmar_program/compiler.hpp"

namespace quillmar::program::detail {

// The path is cut back at its last '.' or '[' until a recorded line above zero is found. For
// example, "$.graphs.g.nodes.n.config" tries "$.graphs.g.nodes.n", then "$.graphs.g.nodes", and so
// on down to "$". If nothing is recorded, the result is the line of "$", or 0.
std::uint32_t CompileContext::line_of(const std::string& path) const {
  std::string at = path;
  while (!at.empty()) {
    const json& line = json_member(sites, at);
    if (line.is_number_unsigned() && line.get<std::uint32_t>() > 0) return line.get<std::uint32_t>();
    const auto cut = at.find_last_of(".[");
    if (cut == std::string::npos || cut == 0) break;
    at.resize(cut);
  }
  const json& whole = json_member(sites, "$");
  return whole.is_number_unsigned() ? whole.get<std::uint32_t>() : 0;
}

void CompileContext::report(std::uint8_t phase, const Finding& finding, bool warning) {
  // The cap is tested before adding, so the last listed diagnostic may take the total past the
  // cap. The phase of the first omitted finding is the one the summary reports.
  if (listed_bytes_ >= kMaxListedDiagnosticBytes) {
    if (omitted_errors_ + omitted_warnings_ == 0) omitted_phase_ = phase;
    ++(warning ? omitted_warnings_ : omitted_errors_);
    return;
  }
  const std::string& id = source.source_id();
  // Only JavaScript sources have script lines; a line of 0 means the diagnostic is placed at the
  // document path.
  const std::uint32_t line = source.kind() == SourceKind::JavaScript ? line_of(finding.path) : 0;
  Diagnostic d = warning ? warning_diagnostic(finding.code, phase, id, "", finding.message, finding.witness)
                         : error_diagnostic(finding.code, phase, id, "", finding.message, finding.witness);
  if (line) {
    d.location = script_location(id, line);
    d.span = SourceSpan{line, 0};
    d.related.push_back({document_location(id, finding.path), "the place in the program document"});
  } else {
    d.location = document_location(id, finding.path);
  }
  // An estimate: 128 bytes per diagnostic, plus the message, the location, the witness when it is
  // a string, and each related location.
  listed_bytes_ += 128 + d.message.size() + d.location.size() + (d.witness.is_string() ? d.witness.get_ref<const std::string&>().size() : 0);
  for (const auto& related : d.related) listed_bytes_ += related.location.size();
  (warning ? warnings : errors).push_back(std::move(d));
}

std::optional<Diagnostic> CompileContext::omitted() const {
  if (omitted_errors_ + omitted_warnings_ == 0) return std::nullopt;
  const std::string message = std::to_string(omitted_errors_) + " more errors and " +
                              std::to_string(omitted_warnings_) +
                              " more warnings were found and are not listed: a compile lists " +
                              std::to_string(kMaxListedDiagnosticBytes) + " bytes of diagnostics";
  const json witness{{"errors", omitted_errors_}, {"warnings", omitted_warnings_}};
  const std::string& id = source.source_id();
  // The summary is an error if any error was omitted, even when warnings were omitted too.
  return omitted_errors_ ? error_diagnostic("DIAG_OMITTED", omitted_phase_, id, id, message, witness)
                         : warning_diagnostic("W_DIAG_OMITTED", omitted_phase_, id, id, message, witness);
}

void CompileContext::stop_on_errors() const {
  // This also throws when every error was only counted, so an overflowing compile cannot pass.
  if (errors.empty() && omitted_errors_ == 0) return;
  // Errors come first, then warnings, then the omission summary.
  std::vector<Diagnostic> all = errors;
  all.insert(all.end(), warnings.begin(), warnings.end());
  if (auto more = omitted()) all.push_back(std::move(*more));
  throw ProgramCompileError(std::move(all));
}

std::vector<Diagnostic> CompileContext::bundle_warnings() const {
  std::vector<Diagnostic> all = warnings;
  if (auto more = omitted()) all.push_back(std::move(*more));
  return all;
}

}  // namespace quillmar::program::detail
