#pragma once
// The observational hook deliveries of one run (or one call outside a run), run one after another
// on the hook executor in the order they were queued. The run ends after its queue drains.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/awaitable.hpp>

#include "quillmar_core/cancel_token.hpp"

namespace quillmar {

class HookDeliveryQueue : public std::enable_shared_from_this<HookDeliveryQueue> {
 public:
  struct Delivery {
    std::function<asio::awaitable<void>()> run;
    std::function<void()> abandon;  // called instead of `run` when the hook executor is gone
  };

  static std::shared_ptr<HookDeliveryQueue> create();

  void push(Delivery delivery);
  // Nothing queued or running.
  bool idle();
  // Completes once nothing is queued or running (at once when the hook executor has shut down), or
  // once `stop` is cancelled: what is left is then delivered without anyone waiting for it.
  asio::awaitable<void> drain(std::shared_ptr<graph::CancelToken> stop = nullptr);

 private:
  HookDeliveryQueue() = default;
  asio::awaitable<void> pump();
  void notify_idle(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::deque<Delivery> pending_;
  bool pumping_ = false;
  std::vector<std::function<void()>> idle_waiters_;
};

}  // namespace quillmar
