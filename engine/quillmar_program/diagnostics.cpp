#include "diagnostics.hpp"

namespace quillmar::program {

std::string script_location(const std::string& source_id, std::uint32_t line) {
  return line ? source_id + ":" + std::to_string(line) : source_id;
}

std::string document_location(const std::string& source_id, const std::string& path) {
  return source_id + "#" + path;
}

Diagnostic error_diagnostic(std::string code, std::uint8_t phase, std::string source_id, std::string location,
                            std::string message, json witness) {
  Diagnostic d;
  d.severity = kSeverityError;
  d.code = std::move(code);
  d.phase = phase;
  d.source_id = std::move(source_id);
  d.location = std::move(location);
  d.message = std::move(message);
  d.witness = std::move(witness);
  return d;
}

Diagnostic warning_diagnostic(std::string code, std::uint8_t phase, std::string source_id, std::string location,
                              std::string message, json witness) {
  Diagnostic d = error_diagnostic(std::move(code), phase, std::move(source_id), std::move(location),
                                  std::move(message), std::move(witness));
  d.severity = kSeverityWarning;
  return d;
}

}  // namespace quillmar::program
