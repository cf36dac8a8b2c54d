#pragma once
// Blocking calls that a run's stop can walk away from: the call runs on a helper thread while the
// calling thread waits for it, so that a deadline, a cancel or Ctrl-C ends the wait even while the
// call cannot be interrupted (Python code that sleeps, or waits in a C library).
#include <chrono>
#include <cstddef>
#include <functional>
#include <new>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "quillmar_core/call_stop.hpp"

namespace quillmar {

// How a call_unless_stopped ended.
enum class StoppableCallEnd { Finished, NotStarted, Abandoned };

// A call refused while its owner may leave no more calls behind: it has max_abandoned_calls()
// abandoned calls still running, or the process has kMaxAbandonedCallsInProcess and the owner its
// share of them (owner_share). The message says how many of the owner's run and where, naming only
// the owner's own calls.
class AbandonedCallsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A call whose run can be stopped and for which no helper thread could be started (the process's
// memory or threads exhausted): a MemoryError in Python, saying what could not be had.
class HelperThreadUnavailable : public std::bad_alloc {
 public:
  explicit HelperThreadUnavailable(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Runs `job` on the calling thread's helper while the calling thread waits for it, taking part in
// nothing else: Finished once the job has returned (its exception is rethrown here). When
// `stop.token` is cancelled or `stop.deadline` passes first, the wait ends at once (the thread's
// wait watch runs meanwhile, so Ctrl-C stops it too): a job that had not started never starts
// (NotStarted), one that had runs on to its end on its own (Abandoned), and the caller drops what
// it leaves.
//
// Each engine thread has one helper, which serves its calls one after the other; hand-overs between
// the two are made by spinning for a few microseconds before either sleeps, so a call costs about
// what it would on the calling thread. The helper of an abandoned call stays with that call until it
// ends, then ends too, and the calling thread makes a new helper for its next call; `what` names the
// call in the list of abandoned ones ("node 'draft'").
//
// An abandoned call counts against its owner (`stop.owner`) until it ends; a call still running for
// a run that has not stopped counts against nothing, so calls of live runs never wait for one
// another, however many run at once or however deeply runs nest. An owner may leave no more calls
// behind while it has max_abandoned_calls() abandoned calls still running, or while the process has
// kMaxAbandonedCallsInProcess and the owner holds its share of them (the backstop divided among the
// owners holding any, at least kLeastOwnerShare): its calls then fail at once with
// AbandonedCallsError, and a stop that finds one of its calls running waits for that call instead of
// walking away, until the call returns (Finished) or the owner may leave it behind again (some of
// its abandoned calls ended). A thread that serves an io_context (an engine's worker, the I/O thread
// of asynchronous runs) serves other runs too and is never kept waiting so: it walks away all the
// same, passing the owner's limit by that one call at most. So however many stops fall together, an
// owner's abandoned calls stay within its limit (plus one per such thread its runs use), and an
// owner holding none is never refused nor kept waiting: the threads that stuck calls pin are the
// owners' limits together plus the calls their stopped runs wait for.
//
// A run that only a signal can stop (`stop.sources` SignalsOnly) is never refused: where it would be
// refused, or find no thread to be had, the job runs on the calling thread.
// Any other run that finds no thread to be had fails at once with HelperThreadUnavailable.
StoppableCallEnd call_unless_stopped(std::function<void()> job, const CallStop& stop,
                                     const std::function<std::string()>& what = {});

// How many abandoned calls an owner may have before its calls are refused (32 unless set); 1 to 1024.
std::size_t max_abandoned_calls() noexcept;
// Throws std::invalid_argument outside 1..1024. Calls already abandoned are not affected.
void set_max_abandoned_calls(std::size_t limit);
// The process's abandoned calls past which an owner holding its share of them (owner_share) may
// leave no more behind.
inline constexpr std::size_t kMaxAbandonedCallsInProcess = 1024;
// How many abandoned calls are running now, all owners together.
std::size_t abandoned_calls_running() noexcept;

// For the process's exit: from now on call_unless_stopped runs its job on the calling thread, and
// this waits until the jobs still running (abandoned ones included) have ended, or until
// `deadline`. False when some still ran then: they are left to end with the process.
bool close_stoppable_calls(std::chrono::steady_clock::time_point deadline);

}  // namespace quillmar
