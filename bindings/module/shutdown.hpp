#pragma once
// Stopping the threads the module starts before the interpreter finalises. A thread that is still
// running Python code, or that reaches for the interpreter lock, once finalisation has begun is
// torn down by the interpreter at an arbitrary point, so every such thread is stopped and joined
// from a Python atexit hook, while the interpreter is still whole.
#include <chrono>
#include <functional>

#include "common.hpp"

namespace quillmar::pybind {

using ShutdownClock = std::chrono::steady_clock;

// Hooks run in stage order. Runs first (the background I/O thread, whose runs may still await
// pool jobs), then Pools (engine workers, the tool thread pool).
enum class ShutdownStage { Runs = 0, Pools = 1 };

// Stops and joins one component. Called once, with the interpreter lock released, on the thread
// that runs the atexit hooks. A hook that cannot join its threads by `deadline` (a Python node
// blocked in a call that never returns) leaves them detached and keeps everything they use alive
// instead of waiting on: the process is ending.
using ShutdownHook = std::function<void(ShutdownClock::time_point deadline)>;

// Registers the module's atexit hook. Called once, at import, before anything registers a hook: the
// registration imports, which may let the lock go.
void install_exit_hook();

// Registers `hook`; the atexit hook runs it. Within a stage, hooks run newest first.
void add_shutdown_hook(ShutdownStage stage, ShutdownHook hook);

// True once the atexit hook has started: components refuse new work from then on.
bool shutting_down() noexcept;

// Makes sure the exit waits (within the grace) for Python calls that the engine makes on helper
// threads so that a run's stop ends its wait for them (quillmar_core/offload.hpp), abandoned ones
// included. Needs the interpreter lock.
void close_stoppable_calls_at_exit();

// Runs `join` on a helper thread and waits for it until `deadline`, or until `give_up` (asked every
// kWaitWatchInterval when given) says so. True when it returned in time; otherwise the helper is
// detached and `join` finishes (or not) on its own. False at once, without running `join`, when no
// helper thread (or the memory for one) can be had. Never throws.
bool finish_within(ShutdownClock::time_point deadline, std::function<void()> join,
                   const std::function<bool()>& give_up = nullptr);

// For an object that Python drops (del, the collector) with work in flight: runs `join` as
// finish_within does, waiting no longer than the exit would and, on the main thread, only until a
// signal handler raises (Ctrl-C); the interpreter raises that exception once the caller returns.
// True when `join` returned; otherwise its threads are left to finish on their own, and the caller
// keeps alive what they use. Called with the lock, which it releases while it waits.
bool finish_when_dropped(std::function<void()> join);

}  // namespace quillmar::pybind
