#pragma once
// Blocking calls that a run's stop can walk away from: the call runs on a helper thread while the
// calling thread waits for it, so that a deadline, a cancel or Ctrl-C ends the wait even while the
// call cannot be interrupted (Python code that sleeps, or waits in a C library).
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace quillmar {
namespace graph {
class CancelToken;
}

// How a call_unless_stopped ended.
enum class StoppableCallEnd { Finished, NotStarted, Abandoned };

// A call that would need a helper thread of its own while as many abandoned calls as the limit
// allows are still running (max_abandoned_calls). The message says how many run and where.
class AbandonedCallsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs `job` on the calling thread's helper while the calling thread waits for it, taking part in
// nothing else: Finished once the job has returned (its exception is rethrown here). When `stop` is
// cancelled or `deadline` passes first, the wait ends at once (the thread's wait watch runs
// meanwhile, so Ctrl-C stops it too): a job that had not started never starts (NotStarted), one
// that had runs on to its end on its own (Abandoned), and the caller drops what it leaves.
//
// Each engine thread has one helper, which serves its calls one after the other; hand-overs between
// the two are made by spinning for a few microseconds before either sleeps, so a call costs about
// what it would on the calling thread. The helper of an abandoned call stays with that call until it
// ends, then ends too, and the calling thread makes a new helper for its next call; `what` names the
// call in the list of abandoned ones ("node 'draft'"). Making that helper fails at once with
// AbandonedCallsError while max_abandoned_calls() abandoned calls are running. Where the system
// cannot start a thread (its memory or its threads exhausted) the job runs on the calling thread.
StoppableCallEnd call_unless_stopped(std::function<void()> job, const std::shared_ptr<graph::CancelToken>& stop,
                                     std::optional<std::chrono::steady_clock::time_point> deadline,
                                     const std::function<std::string()>& what = {});

// How many abandoned calls the process keeps running at most (32 unless set); 1 to 1024.
std::size_t max_abandoned_calls() noexcept;
// Throws std::invalid_argument outside 1..1024. Calls already abandoned are not affected.
void set_max_abandoned_calls(std::size_t limit);
// How many abandoned calls are running now.
std::size_t abandoned_calls_running() noexcept;

// For the process's exit: from now on call_unless_stopped runs its job on the calling thread, and
// this waits until the jobs still running (abandoned ones included) have ended, or until
// `deadline`. False when some still ran then: they are left to end with the process.
bool close_stoppable_calls(std::chrono::steady_clock::time_point deadline);

}  // namespace quillmar
