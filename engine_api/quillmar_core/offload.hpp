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

// How a call_unless_stopped ended.
enum class StoppableCallEnd { Finished, NotStarted, Abandoned };

// Runs `job` on a helper thread while the calling thread waits for it, blocked, taking part in
// nothing else: Finished once the job has returned (its exception is rethrown here). When `stop` is
// cancelled or `deadline` passes first, the wait ends at once (the thread's wait watch runs
// meanwhile, so Ctrl-C stops it too): a job that had not started never starts (NotStarted), one
// that had runs on to its end on its own (Abandoned), and the caller drops what it leaves. For
// blocking work that cannot be interrupted, such as a call into Python code. Helper threads are
// made as needed and end after a while idle, so an abandoned job never holds up another.
StoppableCallEnd call_unless_stopped(std::function<void()> job, const std::shared_ptr<graph::CancelToken>& stop,
                                     std::optional<std::chrono::steady_clock::time_point> deadline);

// For the process's exit: from now on call_unless_stopped runs its job on the calling thread, and
// this waits until the jobs still running (abandoned ones included) have ended, or until
// `deadline`. False when some still ran then: they are left to end with the process.
bool close_stoppable_calls(std::chrono::steady_clock::time_point deadline);

}  // namespace quillmar
