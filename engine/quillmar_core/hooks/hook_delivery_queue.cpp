#include "quillmar_core/hooks/hook_delivery_queue.hpp"

#include <chrono>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "quillmar_core/async_signal.hpp"
#include "quillmar_core/hooks/hook_executor.hpp"

namespace quillmar {
namespace {

// How often a drain looks whether the hook executor was shut down under it.
constexpr auto kShutdownPoll = std::chrono::milliseconds(100);

}  // namespace

std::shared_ptr<HookDeliveryQueue> HookDeliveryQueue::create() {
  return std::shared_ptr<HookDeliveryQueue>(new HookDeliveryQueue());
}

void HookDeliveryQueue::push(Delivery delivery) {
  std::optional<asio::any_io_executor> executor = hook_executor();
  if (!executor) {
    if (delivery.abandon) delivery.abandon();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(delivery));
    if (pumping_) return;
    pumping_ = true;
  }
  try {
    asio::co_spawn(*executor, pump(), [self = shared_from_this()](std::exception_ptr) {});
  } catch (...) {
    // Not started (memory exhausted): what waits is abandoned, so that nothing waits for a pump
    // that never runs, and the failure goes to the caller.
    std::deque<Delivery> dropped;
    {
      std::unique_lock lock(mutex_);
      dropped.swap(pending_);
      pumping_ = false;
      notify_idle(lock);
    }
    for (auto& left : dropped)
      if (left.abandon) left.abandon();
    throw;
  }
}

bool HookDeliveryQueue::idle() {
  std::lock_guard lock(mutex_);
  return !pumping_ && pending_.empty();
}

asio::awaitable<void> HookDeliveryQueue::pump() {
  for (;;) {
    Delivery next;
    {
      std::unique_lock lock(mutex_);
      if (pending_.empty()) {
        pumping_ = false;
        notify_idle(lock);
        co_return;
      }
      next = std::move(pending_.front());
      pending_.pop_front();
    }
    try {
      asio::awaitable<void> delivery = next.run();
      co_await std::move(delivery);
    } catch (...) {
      // A delivery records its own outcome; nothing it throws may stop the ones behind it.
    }
  }
}

void HookDeliveryQueue::notify_idle(std::unique_lock<std::mutex>& lock) {
  std::vector<std::function<void()>> waiters = std::move(idle_waiters_);
  idle_waiters_.clear();
  lock.unlock();
  for (auto& wake : waiters) wake();
}

asio::awaitable<void> HookDeliveryQueue::drain(std::shared_ptr<graph::CancelToken> stop) {
  auto executor = co_await asio::this_coro::executor;
  while (!hook_executor_shut_down() && !(stop && stop->is_cancelled())) {
    AsyncSignal idle;
    {
      std::lock_guard lock(mutex_);
      if (!pumping_ && pending_.empty()) co_return;
      idle_waiters_.push_back([idle] { idle.fire(); });
    }
    std::uint64_t stopped = stop ? stop->on_cancel([idle] { idle.fire(); }) : 0;
    asio::steady_timer poll(executor, kShutdownPoll);
    poll.async_wait([idle](const std::error_code&) { idle.fire(); });
    co_await idle.wait();
    poll.cancel();
    if (stopped) stop->remove_callback(stopped);
  }
}

}  // namespace quillmar
