#pragma once
// Blocking waits that let the host look in now and then. A host installs a watch on a thread around
// a blocking call (the Python bindings do, to run signal handlers such as Ctrl-C's while the engine
// waits without the interpreter lock); the engine's blocking waits on that thread run it every
// kWaitWatchInterval, and the work of the call also stops once the watch's stop token is cancelled.
#include <chrono>
#include <functional>
#include <memory>

#include <asio/io_context.hpp>

#include "quillmar_core/cancel_token.hpp"

namespace quillmar {

inline constexpr std::chrono::milliseconds kWaitWatchInterval{50};

class WaitWatch {
 public:
  WaitWatch() : stop_(std::make_shared<graph::CancelToken>()) {}
  virtual ~WaitWatch() = default;
  WaitWatch(const WaitWatch&) = delete;
  WaitWatch& operator=(const WaitWatch&) = delete;

  // Runs on the waiting thread between slices of a wait. A watch that decides the work must stop
  // cancels stop_token().
  virtual void check() = 0;
  // The work of the watched call stops when this is cancelled.
  const std::shared_ptr<graph::CancelToken>& stop_token() const { return stop_; }

 private:
  std::shared_ptr<graph::CancelToken> stop_;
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
