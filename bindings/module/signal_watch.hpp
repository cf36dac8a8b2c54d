#pragma once
// Waiting for engine work without the interpreter lock while Python's signal handlers still run:
// every binding whose engine call waits with the lock released goes through wait_for_engine, so
// Ctrl-C stops the call and reaches the caller.
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "common.hpp"
#include "quillmar_core/wait_watch.hpp"
#include "module/python_entry.hpp"

namespace quillmar::pybind {

// The watch of one call. The engine's waits on the calling thread run check() every
// kWaitWatchInterval; on the main thread (the only one that runs signal handlers) it takes the lock
// and runs the pending handlers. When one raises (KeyboardInterrupt for Ctrl-C), the watch keeps
// that exception and cancels its stop token, which stops the work at its next check as any
// cancellation does; wait_for_engine then raises the exception instead of the work's outcome.
class SignalWatch final : public WaitWatch {
 public:
  SignalWatch();  // needs the lock
  void check() override;
  // Python runs signal handlers on the main thread only.
  bool takes_signals() const override { return main_thread_; }
  // For an exception a Python callback of the work raised that must end the call (see
  // ends_the_call), from any thread, lock held: kept like a signal handler's, the work stopped.
  void interrupt(const py::error_already_set& error);
  // Raises the kept exception, if any; when the work's own `failure` says that a stop could not
  // keep what the work got done, the raised exception's __context__ is a RuntimeError telling it.
  // Needs the lock.
  void raise_kept(const std::exception_ptr& failure = nullptr);

 private:
  void keep(PythonError error);

  const bool main_thread_;
  std::mutex mutex_;
  std::optional<PythonError> kept_;
};

// KeyboardInterrupt and SystemExit: a callback that raises them ends the call, never swallowed.
bool ends_the_call(const py::error_already_set& error);

// Calls `work()` with the lock released and `watch` installed on this thread; returns its result,
// or raises what the watch kept instead of the work's outcome. Called and returns with the lock.
template <typename Work>
auto wait_for_engine(SignalWatch& watch, Work&& work) -> decltype(work()) {
  using Result = decltype(work());
  std::exception_ptr failure;
  std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> result{};
  {
    LockReleased release;
    WaitWatchScope scope(&watch);
    try {
      if constexpr (std::is_void_v<Result>) {
        work();
      } else {
        result.emplace(work());
      }
    } catch (...) {
      failure = std::current_exception();
    }
  }
  watch.raise_kept(failure);
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<Result>) return std::move(*result);
}

template <typename Work>
auto wait_for_engine(Work&& work) -> decltype(work()) {
  SignalWatch watch;
  return wait_for_engine(watch, std::forward<Work>(work));
}

// The same for work that runs in another component's copy of the engine (an artifact provider that
// another extension module supplies): its waits never see this module's watch, so it runs on a
// thread of its own while the calling thread waits and runs the checks. It stops through the watch's
// stop token, which the caller joins into the work's own token. The work must not call Python.
template <typename Work>
auto wait_for_engine_elsewhere(SignalWatch& watch, Work&& work) -> decltype(work()) {
  return wait_for_engine(watch, [&] {
    auto outcome = std::async(std::launch::async, std::forward<Work>(work));
    while (outcome.wait_for(kWaitWatchInterval) != std::future_status::ready) watch.check();
    return outcome.get();
  });
}

}  // namespace quillmar::pybind
