#pragma once
// Building the program compiler's diagnostics.
#include <cstdint>
#include <string>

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

// "<source_id>:<line>", or "<source_id>" when the line is unknown (0).
std::string script_location(const std::string& source_id, std::uint32_t line);
// "<source_id>#<path>".
std::string document_location(const std::string& source_id, const std::string& path);

Diagnostic error_diagnostic(std::string code, std::uint8_t phase, std::string source_id, std::string location,
                            std::string message, json witness);
Diagnostic warning_diagnostic(std::string code, std::uint8_t phase, std::string source_id, std::string location,
                              std::string message, json witness);

}  // namespace quillmar::program
