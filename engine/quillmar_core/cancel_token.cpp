#include "quillmar_core/cancel_token.hpp"

#include <vector>

#include "quillmar_core/errors.hpp"

namespace quillmar::graph {

void CancelToken::cancel() {
  std::vector<std::function<void()>> to_run;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
    for (auto& [id, callback] : callbacks_) to_run.push_back(std::move(callback));
    callbacks_.clear();
  }
  for (auto& callback : to_run) callback();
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
