#include "quillmar_core/cancel_token.hpp"

#include <exception>
#include <vector>

#include "quillmar_core/errors.hpp"

namespace quillmar::graph {

// Every callback runs, even when one throws (the first exception goes on afterwards): each wakes a
// waiter that would otherwise wait for good. Room for them is made before the flag is set, so a
// failure to get it leaves the token as it was.
void CancelToken::cancel() {
  std::vector<std::function<void()>> to_run;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_.load(std::memory_order_acquire)) return;
    to_run.reserve(callbacks_.size());
    cancelled_.store(true, std::memory_order_release);
    for (auto& [id, callback] : callbacks_) to_run.push_back(std::move(callback));
    callbacks_.clear();
  }
  std::exception_ptr failure;
  for (auto& callback : to_run) {
    try {
      callback();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

void CancelToken::throw_if_cancelled(const std::string& reason) const {
  if (is_cancelled()) throw CancelledError(reason.empty() ? "cancelled" : reason);
}

std::uint64_t CancelToken::on_cancel(std::function<void()> callback) {
  {
    std::lock_guard lock(mutex_);
    if (!cancelled_.load(std::memory_order_acquire)) {
      auto id = next_id_++;
      callbacks_.emplace(id, std::move(callback));
      return id;
    }
  }
  callback();
  return 0;
}

void CancelToken::remove_callback(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  callbacks_.erase(id);
}

}  // namespace quillmar::graph
