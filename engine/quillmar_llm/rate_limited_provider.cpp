/*
 * Wraps another provider and retries its calls after a RateLimitError, in blocking and coroutine
 * forms. Between attempts it sleeps for the server's retry-after or a default wait. next_wait
 * picks each wait from the attempt count and the seconds already slept, and returns -1 to rethrow.
 * Streaming calls are never retried once a chunk has reached the caller. Sleeps end early when the
 * request's cancel token fires, and CancelledError is raised then.
 */
#include "quillmar_llm/rate_limited_provider.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "quillmar_core/cancel_token.hpp"
#include "quillmar_core/errors.hpp"
#include "quillmar_core/started_operation.hpp"
#include "quillmar_core/wait_watch.hpp"

namespace quillmar::llm {
namespace {

// Blocks for `seconds`, or until the token is cancelled (then throws CancelledError); a wait watch
// of the thread may end it too.
void sleep_cancellable(int seconds, const std::shared_ptr<graph::CancelToken>& token) {
  // A zero or negative wait skips the sleep but still honours a cancellation that has already
  // happened.
  if (seconds <= 0) {
    if (token) token->throw_if_cancelled("cancelled");
    return;
  }
  struct Wake {
    std::mutex mutex;
    std::condition_variable cv;
    bool woken = false;
  };
  auto wake = std::make_shared<Wake>();
  std::uint64_t id = 0;
  if (token) {
    // The callback may run on another thread, so it sets the flag under the mutex; a waiter
    // between its predicate check and its wait then cannot miss the wake-up. Wake is shared so the
    // callback can outlive this frame.
    id = token->on_cancel([wake] {
      std::lock_guard lock(wake->mutex);
      wake->woken = true;
      wake->cv.notify_all();
    });
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  try {
    // Each slice waits until the deadline or the end of the slice, whichever comes first; it
    // returns true when woken or past the deadline, and false when only the slice ran out.
    wait_watched([&](std::chrono::milliseconds slice) {
      std::unique_lock lock(wake->mutex);
      const auto now = std::chrono::steady_clock::now();
      return wake->cv.wait_until(lock, std::min(until, now + slice), [&] { return wake->woken; }) ||
             std::chrono::steady_clock::now() >= until;
    });
  } catch (...) {
    // The registration is removed before rethrowing, so it does not outlive this call on the
    // token.
    if (token) token->remove_callback(id);
    throw;
  }
  if (token) {
    token->remove_callback(id);
    // Throws only if the token was cancelled, whether the wake came from it or the time ran out.
    token->throw_if_cancelled("cancelled");
  }
}

// The same on the awaiting coroutine's executor.
asio::awaitable<void> sleep_cancellable_async(int seconds, std::shared_ptr<graph::CancelToken> token) {
  if (token) token->throw_if_cancelled("cancelled");
  if (seconds <= 0) co_return;
  struct Link {
    std::mutex mutex;
    bool active = true;
  };
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, std::chrono::seconds(seconds));
  auto link = std::make_shared<Link>();
  std::uint64_t id = 0;
  if (token) {
    // The cancel is posted to the timer's executor rather than touching the timer from the
    // cancelling thread. The link flag, cleared after the wait, stops any post once the sleep is
    // over.
    id = token->on_cancel([link, timer, executor] {
      std::lock_guard lock(link->mutex);
      if (link->active) asio::post(executor, [timer] { timer->cancel(); });
    });
  }
  StartedOperation<std::error_code> slept;
  timer->async_wait(slept.handler());
  co_await slept.wait();
  {
    std::lock_guard lock(link->mutex);
    link->active = false;
  }
  if (token) {
    token->remove_callback(id);
    token->throw_if_cancelled("cancelled");
  }
}

}  // namespace

RateLimitedProvider::RateLimitedProvider(std::shared_ptr<Provider> provider, Config config)
    : provider_(std::move(provider)), config_(config) {}

std::unique_ptr<RateLimitedProvider> RateLimitedProvider::create(std::shared_ptr<Provider> provider, Config config) {
  if (!provider) throw std::invalid_argument("RateLimitedProvider needs a provider to wrap");
  return std::unique_ptr<RateLimitedProvider>(new RateLimitedProvider(std::move(provider), config));
}

// Example: max_retries 3, max_wait 30, max_total 40, retry-after 60. The wait is clamped to 30 and
// slept becomes 30. A second such error would bring the total to 60 > 40, so it returns -1. A
// negative retry-after uses default_wait_seconds, and a max_total of 0 or less sets no total cap.
int RateLimitedProvider::next_wait(const RateLimitError& error, int attempt, int& slept) const {
  if (attempt >= std::max(config_.max_retries, 0)) return -1;
  int wait = error.retry_after_seconds() >= 0 ? error.retry_after_seconds() : config_.default_wait_seconds;
  wait = std::clamp(wait, 0, std::max(config_.max_wait_seconds, 0));
  // The sum is widened to long long so that slept plus wait cannot overflow int.
  if (config_.max_total_wait_seconds > 0 && static_cast<long long>(slept) + wait > config_.max_total_wait_seconds) {
    return -1;
  }
  slept += wait;
  return wait;
}

ChatCompletion RateLimitedProvider::complete(const CompletionParams& params) {
  int slept = 0;
  for (int attempt = 0;; ++attempt) {
    int wait = -1;
    try {
      return provider_->complete(params);
    } catch (const RateLimitError& error) {
      wait = next_wait(error, attempt, slept);
      if (wait < 0) throw;
    }
    sleep_cancellable(wait, params.cancel_token);
  }
}

ChatCompletion RateLimitedProvider::complete_stream(const CompletionParams& params, const ChunkCallback& on_chunk) {
  int slept = 0;
  for (int attempt = 0;; ++attempt) {
    bool delivered = false;
    ChunkCallback counting;
    // Without a caller callback the wrapped provider gets an empty one, and delivered stays false.
    if (on_chunk) {
      counting = [&](const std::string& chunk) {
        delivered = true;
        on_chunk(chunk);
      };
    }
    int wait = -1;
    try {
      return provider_->complete_stream(params, counting);
    } catch (const RateLimitError& error) {
      // Chunks already delivered cannot be taken back: a retry would repeat them.
      if (delivered) throw;
      wait = next_wait(error, attempt, slept);
      if (wait < 0) throw;
    }
    sleep_cancellable(wait, params.cancel_token);
  }
}

asio::awaitable<ChatCompletion> RateLimitedProvider::complete_async(const CompletionParams& params) {
  int slept = 0;
  for (int attempt = 0;; ++attempt) {
    int wait = -1;
    try {
      co_return co_await provider_->complete_async(params);
    } catch (const RateLimitError& error) {
      wait = next_wait(error, attempt, slept);
      if (wait < 0) throw;
    }
    // co_await may not appear inside a handler, which is why the wait is chosen in the catch and
    // awaited after it.
    co_await sleep_cancellable_async(wait, params.cancel_token);
  }
}

asio::awaitable<ChatCompletion> RateLimitedProvider::complete_stream_async(const CompletionParams& params,
                                                                           ChunkCallback on_chunk) {
  int slept = 0;
  for (int attempt = 0;; ++attempt) {
    // delivered is heap-held so every copy of the callback handed to the wrapped provider shares
    // it with this frame.
    auto delivered = std::make_shared<bool>(false);
    ChunkCallback counting;
    if (on_chunk) {
      counting = [delivered, &on_chunk](const std::string& chunk) {
        *delivered = true;
        on_chunk(chunk);
      };
    }
    int wait = -1;
    try {
      co_return co_await provider_->complete_stream_async(params, counting);
    } catch (const RateLimitError& error) {
      if (*delivered) throw;
      wait = next_wait(error, attempt, slept);
      if (wait < 0) throw;
    }
    co_await sleep_cancellable_async(wait, params.cancel_token);
  }
}

// Both calls forward to the wrapped provider, so the wrapper presents as that provider.
void RateLimitedProvider::prepare_messages(CompletionParams& params) const { provider_->prepare_messages(params); }

std::string RateLimitedProvider::get_name() { return provider_->get_name(); }

}  // namespace quillmar::llm
