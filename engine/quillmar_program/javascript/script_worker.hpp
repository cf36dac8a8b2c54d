#pragma once
// The script phase runs in worker processes (the executable quillmar-js-worker, built from the same
// sources): the host hands a worker the source and its limits, and ends the worker with SIGKILL once
// the time limit and a margin have passed, whatever the script was doing. The stop checks inside the
// engine end a script first and give the precise diagnostic; the process is the backstop.
#include <chrono>
#include <string>

#include "javascript/sandbox.hpp"
#include "quillmar_program/compiler.hpp"

namespace quillmar::program::javascript {

// The host's side: runs the script in a worker of `owner`'s share of the pool (an idle worker of the
// owner's, or a new one) and waits for its result inside `section` (or directly). A worker that
// overruns the backstop gives JS_LIMIT_TIME, one that runs out of memory JS_LIMIT_MEMORY, one that
// crashes or answers with something else JS_ENGINE_FAILED; none is reported as success. A pooled
// worker that does not take the script up is replaced, the script not blamed. std::runtime_error when
// no worker can be started or the process is ending its workers (end_script_workers).
ScriptResult run_in_script_worker(const std::string& source_id, const std::string& text, const ScriptLimits& limits,
                                  const std::string& owner, const BlockingSection& section);

// For the tests: the executable started in the worker's place ("": the installed worker). Idle
// workers end.
void use_script_worker_executable(std::string path);

// When the host ends a worker past the deadline.
std::chrono::steady_clock::time_point script_backstop(const ScriptLimits& limits);

// The worker's side: answers the requests that arrive on the stream socket `fd` until the host closes
// it (or goes away); returns the process's exit status.
int serve_script_requests(int fd);

}  // namespace quillmar::program::javascript
