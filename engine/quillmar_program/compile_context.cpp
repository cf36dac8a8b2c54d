#include "compile_context.hpp"

#include "quillmar_program/compiler.hpp"

namespace quillmar::program::detail {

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
  const std::string& id = source.source_id();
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
  (warning ? warnings : errors).push_back(std::move(d));
}

void CompileContext::stop_on_errors() const {
  if (errors.empty()) return;
  std::vector<Diagnostic> all = errors;
  all.insert(all.end(), warnings.begin(), warnings.end());
  throw ProgramCompileError(std::move(all));
}

}  // namespace quillmar::program::detail
