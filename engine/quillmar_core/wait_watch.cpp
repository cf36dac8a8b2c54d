#include "quillmar_core/wait_watch.hpp"

#include "quillmar_core/errors.hpp"

namespace quillmar {
namespace {

thread_local WaitWatch* installed = nullptr;

}  // namespace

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
