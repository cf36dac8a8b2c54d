#pragma once
// The script phase of the program compiler: one JavaScript source evaluated in a fresh QuickJS
// runtime under the compiler's limits, with the authoring vocabulary as its only globals.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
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
  std::chrono::steady_clock::time_point deadline;  // when time_ms runs out
  std::uint64_t output_bytes = 0;
};

// Shared by the thread that runs a script and the thread that waits for it. A script checks its
// limits only every few thousand ticks, and one tick can be a long native call; past the deadline
// the waiter keeps asking the script to check at its next tick.
class ScriptWatch {
 public:
  // Waits until finish(); from `deadline` on, asks the attached script to stop.
  void wait(std::chrono::steady_clock::time_point deadline);

  // The script thread's side.
  void attach(void* context);
  void detach();
  void finish();

 private:
  std::mutex mutex_;
  std::condition_variable finished_cv_;
  void* context_ = nullptr;
  bool finished_ = false;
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
ScriptResult run_authoring_script(const std::string& source_id, const std::string& text, const ScriptLimits& limits,
                                  ScriptWatch& watch);

inline constexpr std::size_t kScriptThreadStack = 8u << 20;

// The embedded authoring prelude and the digest of its text.
const std::string& authoring_prelude();
const std::string& authoring_prelude_digest();

}  // namespace quillmar::program::javascript
