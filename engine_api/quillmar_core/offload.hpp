#pragma once
// Blocking work moved off an engine thread and awaited so that cancellation still ends the wait.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "quillmar_core/contextual_tool.hpp"
#include "quillmar_core/stoppable_calls.hpp"

namespace quillmar {

// Runs `job` on `executor` (normally a thread pool's) and awaits its result without occupying the
// awaiting thread. The wait also ends when the context's cancel token fires or its deadline
// passes: CancelledError is thrown at once ("... (before <what> started)" or "... (while <what>
// ran)"). A job that had not started then never starts; one that had runs on to its end on its own
// thread, keeping the context's `occupancy` until then, and its result or exception is dropped.
asio::awaitable<std::string> await_offloaded(asio::any_io_executor executor, std::function<std::string()> job,
                                             ToolExecutionContext context, std::string what);

// Runs `job` on `executor` and awaits its end, however long it takes, without occupying the
// awaiting thread; the job's exception is rethrown here. Unlike co_spawn with use_awaitable, whose
// start runs where an exception would end the process, a job that cannot be started (memory
// exhausted) fails the awaiting coroutine.
asio::awaitable<void> await_job(asio::any_io_executor executor, std::function<void()> job);

// As await_job, but a job that has not started by `start_by` (its executor's threads busy with other
// work) never starts: the wait then ends at once with the exception `late()` returns. A job that
// started is awaited to its end.
asio::awaitable<void> await_job_started_by(asio::any_io_executor executor, std::function<void()> job,
                                           std::chrono::steady_clock::time_point start_by,
                                           std::function<std::exception_ptr()> late);

}  // namespace quillmar
