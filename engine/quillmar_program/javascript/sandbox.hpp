#pragma once
// The script phase of the program compiler: one JavaScript source evaluated in a fresh QuickJS
// runtime under the compiler's limits, with the authoring vocabulary as its only globals.
#include <cstdint>
#include <string>
#include <vector>

#include "quillmar_core/json.hpp"
#include "quillmar_program/values.hpp"

namespace quillmar::program::javascript {

struct ScriptLimits {
  std::uint64_t memory_bytes = 0;
  std::uint64_t stack_bytes = 0;
  std::uint64_t operations = 0;
  std::uint64_t time_ms = 0;
  std::uint64_t output_bytes = 0;
};

struct ScriptResult {
  std::vector<Diagnostic> diagnostics;  // errors of the script phase; when empty, `document` holds it
  json document;
  json sites;  // {document path: line} of the vocabulary calls that made each part
  std::vector<std::string> duplicate_graphs;
  std::uint32_t program_line = 0;
};

// Runs on the calling thread, which must have a stack of at least kScriptThreadStack bytes. Never
// throws for anything the script does; std::bad_alloc only if the host itself runs out of memory.
ScriptResult run_authoring_script(const std::string& source_id, const std::string& text, const ScriptLimits& limits);

inline constexpr std::size_t kScriptThreadStack = 8u << 20;

// The embedded authoring prelude and the digest of its text.
const std::string& authoring_prelude();
const std::string& authoring_prelude_digest();

}  // namespace quillmar::program::javascript
