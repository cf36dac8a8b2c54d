#pragma once
// How a failing node is retried.
#include <chrono>
#include <cstdint>

namespace quillmar::graph {

// The longest wait before a retry (2^31-1 ms, about 24.8 days): longer delays are cut to it.
inline constexpr std::chrono::milliseconds kMaxRetryDelay{2147483647};

struct RetryPolicy {
  std::int32_t max_retries = 0;
  std::int32_t initial_delay_ms = 100;
  float backoff_multiplier = 2.0f;
  std::int32_t max_delay_ms = 5000;
  float jitter_pct = 0.0f;  // ± this fraction of the delay, drawn uniformly

  // The wait before retry `retry` (1 for the first retry):
  // min(initial_delay_ms * backoff_multiplier^(retry-1), max_delay_ms), jittered by `unit_random`
  // in [-1, 1] times jitter_pct, never negative and at most kMaxRetryDelay.
  std::chrono::milliseconds delay_for(int retry, double unit_random = 0.0) const;
};

}  // namespace quillmar::graph
