#pragma once
// Cooperative cancellation shared by runs, nodes, tools and providers.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "quillmar_core/fork_gate.hpp"

namespace quillmar::graph {

class CancelToken {
 public:
  CancelToken() = default;
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  bool is_cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

  // Sets the flag once and runs the registered callbacks (outside the token's lock).
  void cancel();

  // Throws CancelledError carrying `reason` when the token has been cancelled.
  void throw_if_cancelled(const std::string& reason) const;

  // Registers a callback run once on cancellation (at once when already cancelled).
  // Returns an id for remove_callback.
  std::uint64_t on_cancel(std::function<void()> callback);
  void remove_callback(std::uint64_t id);

 private:
  std::atomic<bool> cancelled_{false};
  mutable ForkSafeMutex mutex_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks_;
};

}  // namespace quillmar::graph
