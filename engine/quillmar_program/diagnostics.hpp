#pragma once
// Building the program compiler's diagnostics.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quillmar_core/json.hpp"
#include "quillmar_program/values.hpp"

namespace quillmar::program::detail {

// Compiler phases, in order; an error stops compilation after its phase.
enum Phase : std::uint8_t {
  kPhaseSource = 1,
  kPhaseScript = 2,
  kPhaseDocument = 3,
  kPhaseRegistry = 4,
  kPhaseGraph = 5,
  kPhaseSteps = 6,
  kPhaseBudget = 7,
  kPhaseSeal = 8,
};

}  // namespace quillmar::program::detail

namespace quillmar::program {

// The most bytes a diagnostic's message, location or witness takes: a script may throw or name
// things with texts of many megabytes, which every diagnostic would otherwise copy.
inline constexpr std::size_t kMaxDiagnosticTextBytes = 64 * 1024;

// `text` on one line: shown_text(text) with each control character, U+2028 and U+2029 escaped (\n,
// \r, \t, \u001b, \u2028, ...). What a script wrote (a thrown message, an id, a name) goes into a
// diagnostic this way, so that it cannot start a line that reads as a diagnostic of its own. At most
// `max_bytes` bytes: a longer text is cut after a character and ends with " [cut: N more
// characters]", N counting what `text` holds past the cut plus `more_characters` (what the caller
// left out of `text` already).
std::string one_line_text(std::string_view text, std::size_t max_bytes = kMaxDiagnosticTextBytes,
                          std::uint64_t more_characters = 0);

// `witness`, unless its JSON text is longer than kMaxDiagnosticTextBytes: then that text, cut as
// one_line_text cuts.
json bounded_witness(json witness);

// "<source_id>:<line>", or "<source_id>" when the line is unknown (0).
std::string script_location(const std::string& source_id, std::uint32_t line);
// "<source_id>#<path>".
std::string document_location(const std::string& source_id, const std::string& path);

// Both make the location and the message one_line_text and bound the witness.
Diagnostic error_diagnostic(std::string code, std::uint8_t phase, std::string source_id, std::string location,
                            std::string message, json witness);
Diagnostic warning_diagnostic(std::string code, std::uint8_t phase, std::string source_id, std::string location,
                              std::string message, json witness);

}  // namespace quillmar::program
