#pragma once
// Blocking waits that let the host look in now and then. A host installs a watch on a thread around
// a blocking call (the Python bindings do, to run signal handlers such as Ctrl-C's while the engine
// waits without the interpreter lock); the engine's blocking waits on that thread run it every
// kWaitWatchInterval, and the work of the call also stops once the watch's stop token is cancelled.
#include <chrono>
#include <optional>
#include <cstdint>
#include <functional>
#include <memory>

#include <asio/io_context.hpp>

#include "quillmar_core/call_stop.hpp"
#include "quillmar_core/cancel_token.hpp"

namespace quillmar {

inline constexpr std::chrono::milliseconds kWaitWatchInterval{50};

class WaitWatch {
 public:
  // A watch made while the thread runs code on behalf of a run (RunStopScope) is stopped with that
  // run: the blocking calls that code makes end when the run stops.
  WaitWatch();
  virtual ~WaitWatch();
  WaitWatch(const WaitWatch&) = delete;
  WaitWatch& operator=(const WaitWatch&) = delete;

  // Runs on the waiting thread between slices of a wait. A watch that decides the work must stop
  // cancels stop_token().
  virtual void check() = 0;
  // Whether the watch may cancel its token of its own accord (a signal arrives): a run that the
  // caller gave no stop can then still be stopped while it runs.
  virtual bool takes_signals() const { return true; }
  // The work of the watched call stops when this is cancelled.
  const std::shared_ptr<graph::CancelToken>& stop_token() const { return stop_; }

 private:
  std::shared_ptr<graph::CancelToken> stop_;
  std::shared_ptr<graph::CancelToken> run_stop_;  // the run's stop it is linked to, if any
  std::uint64_t run_link_ = 0;
};

// Makes `watch` (null: none) the calling thread's watch while it lives; the previous one comes back.
class WaitWatchScope {
 public:
  explicit WaitWatchScope(WaitWatch* watch) noexcept;
  ~WaitWatchScope();
  WaitWatchScope(const WaitWatchScope&) = delete;
  WaitWatchScope& operator=(const WaitWatchScope&) = delete;

 private:
  WaitWatch* previous_;
};

// Marks the calling thread as running code on behalf of a run while it lives (a host's callback
// that the run calls synchronously: a Python node, tool, gate, provider, reducer or condition):
// `stop` is what stops that run (its stop token, which watches made meanwhile on the thread
// inherit, what else can stop it, its deadline, its owner). Scopes nest; a null token keeps the
// enclosing scope's stop, and the previous one comes back at the end. Never alive across a
// suspension: a coroutine resumed elsewhere would leave it behind.
class RunStopScope {
 public:
  explicit RunStopScope(CallStop stop) noexcept;
  explicit RunStopScope(std::shared_ptr<graph::CancelToken> token) noexcept : RunStopScope(CallStop{std::move(token)}) {}
  ~RunStopScope();
  RunStopScope(const RunStopScope&) = delete;
  RunStopScope& operator=(const RunStopScope&) = delete;

 private:
  friend std::shared_ptr<graph::CancelToken> current_run_stop_token();
  friend CallStop current_run_call_stop();
  CallStop stop_;
  const RunStopScope* previous_;
};

// The stop token of the run on whose behalf the calling thread runs code, or null.
std::shared_ptr<graph::CancelToken> current_run_stop_token();
// All that stops that run (an empty CallStop outside a run).
CallStop current_run_call_stop();

// The calling thread's watch, or null.
WaitWatch* current_wait_watch() noexcept;
// The calling thread's watch's stop token, or null.
std::shared_ptr<graph::CancelToken> current_wait_stop_token();

// Runs `io` until it has no work left or is stopped; the thread's watch runs between slices. The
// work on `io` is expected to watch the stop token (see LinkedCancelToken::watched).
void run_watched(asio::io_context& io);

// Runs the thread's watch once, for a wait that loops by itself. Throws
// graph::CancelledError("wait interrupted") once the watch's stop token is cancelled.
void check_wait_watch();

// Waits until `ready(slice)` returns true, each call waiting at most `slice`; the thread's watch
// runs between the calls. For work the waiter cannot stop: once the watch's stop token is
// cancelled the wait is abandoned with graph::CancelledError("wait interrupted").
void wait_watched(const std::function<bool(std::chrono::milliseconds slice)>& ready);

}  // namespace quillmar
