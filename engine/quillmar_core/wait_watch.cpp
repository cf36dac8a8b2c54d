#include "quillmar_core/wait_watch.hpp"

#include "quillmar_core/errors.hpp"

namespace quillmar {
namespace {

thread_local WaitWatch* installed = nullptr;
thread_local const std::shared_ptr<graph::CancelToken>* running_for = nullptr;  // the innermost scope's

}  // namespace

WaitWatch::WaitWatch() : stop_(std::make_shared<graph::CancelToken>()) {
  std::shared_ptr<graph::CancelToken> run_stop = current_run_stop_token();
  if (!run_stop) return;
  std::weak_ptr<graph::CancelToken> weak = stop_;
  run_link_ = run_stop->on_cancel([weak] {
    if (auto stop = weak.lock()) stop->cancel();
  });
  if (run_link_ != 0) run_stop_ = std::move(run_stop);
}

WaitWatch::~WaitWatch() {
  if (run_stop_) run_stop_->remove_callback(run_link_);
}

RunStopScope::RunStopScope(std::shared_ptr<graph::CancelToken> stop) noexcept
    : stop_(stop ? std::move(stop) : current_run_stop_token()), previous_(running_for) {
  running_for = &stop_;
}

RunStopScope::~RunStopScope() { running_for = previous_; }

std::shared_ptr<graph::CancelToken> current_run_stop_token() { return running_for ? *running_for : nullptr; }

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
    if (!io.stopped()) watch->check();
  }
}

void check_wait_watch() {
  WaitWatch* watch = installed;
  if (!watch) return;
  watch->check();
  if (watch->stop_token()->is_cancelled()) throw graph::CancelledError("wait interrupted");
}

void wait_watched(const std::function<bool(std::chrono::milliseconds)>& ready) {
  WaitWatch* watch = installed;
  if (!watch) {
    while (!ready(std::chrono::hours(24))) {
    }
    return;
  }
  while (!ready(kWaitWatchInterval)) check_wait_watch();
}

}  // namespace quillmar
