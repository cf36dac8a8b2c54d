/*
 * Keeps two per-thread stacks: the stop of the innermost running call and the wait watch currently
 * installed. Each scope object restores the previous entry when it is destroyed, so scopes must
 * end in the reverse order of their creation. A WaitWatch owns its own cancel token and, at
 * construction, links it to the current run's stop token, so cancelling the run cancels the watch.
 * The blocking helpers wait in slices of kWaitWatchInterval and call the installed watch's check
 * between slices.
 */
#include "quillmar_core/wait_watch.hpp"

#include "quillmar_core/errors.hpp"

namespace quillmar {
namespace {

thread_local WaitWatch* installed = nullptr;
thread_local const RunStopScope* innermost = nullptr;

}  // namespace

WaitWatch::WaitWatch() : stop_(std::make_shared<graph::CancelToken>()) {
  std::shared_ptr<graph::CancelToken> run_stop = current_run_stop_token();
  if (!run_stop) return;
  // The callback holds only a weak reference, so it does nothing once this watch's token is gone.
  std::weak_ptr<graph::CancelToken> weak = stop_;
  run_link_ = run_stop->on_cancel([weak] {
    if (auto stop = weak.lock()) stop->cancel();
  });
  // A zero link is not kept, so the destructor removes only a callback that was registered.
  if (run_link_ != 0) run_stop_ = std::move(run_stop);
}

WaitWatch::~WaitWatch() {
  if (run_stop_) run_stop_->remove_callback(run_link_);
}

RunStopScope::RunStopScope(CallStop stop) noexcept : stop_(std::move(stop)), previous_(innermost) {
  // A scope given no token inherits the whole stop of the enclosing scope.
  if (!stop_.token && previous_) stop_ = previous_->stop_;
  innermost = this;
}

RunStopScope::~RunStopScope() { innermost = previous_; }

std::shared_ptr<graph::CancelToken> current_run_stop_token() { return innermost ? innermost->stop_.token : nullptr; }

CallStop current_run_call_stop() { return innermost ? innermost->stop_ : CallStop{}; }

WaitWatchScope::WaitWatchScope(WaitWatch* watch) noexcept : previous_(installed) { installed = watch; }

WaitWatchScope::~WaitWatchScope() { installed = previous_; }

WaitWatch* current_wait_watch() noexcept { return installed; }

std::shared_ptr<graph::CancelToken> current_wait_stop_token() {
  return installed ? installed->stop_token() : nullptr;
}

void run_watched(asio::io_context& io) {
  WaitWatch* watch = installed;
  if (!watch) {
    io.run();
    return;
  }
  while (!io.stopped()) {
    io.run_for(kWaitWatchInterval);
    // The check runs only while work remains, so a context that has finished returns without one.
    if (!io.stopped()) watch->check();
  }
}

void check_wait_watch() {
  WaitWatch* watch = installed;
  if (!watch) return;
  watch->check();
  // A cancellation seen after the check ends the wait with CancelledError.
  if (watch->stop_token()->is_cancelled()) throw graph::CancelledError("wait interrupted");
}

void wait_watched(const std::function<bool(std::chrono::milliseconds)>& ready) {
  WaitWatch* watch = installed;
  if (!watch) {
    // With no watch installed, the loop waits only on readiness, in day-long slices.
    while (!ready(std::chrono::hours(24))) {
    }
    return;
  }
  while (!ready(kWaitWatchInterval)) check_wait_watch();
}

}  // namespace quillmar
