#include "quillmar_core/graph/retry_policy.hpp"

#include <algorithm>
#include <cmath>

namespace quillmar::graph {

std::chrono::milliseconds RetryPolicy::delay_for(int retry, double unit_random) const {
  double delay = std::max(0, initial_delay_ms) * std::pow(static_cast<double>(backoff_multiplier), std::max(0, retry - 1));
  delay = std::min(delay, static_cast<double>(std::max(0, max_delay_ms)));
  delay += delay * static_cast<double>(jitter_pct) * std::clamp(unit_random, -1.0, 1.0);
  if (!(delay > 0)) delay = 0;  // also catches NaN
  // Saturated: a huge policy (or jitter) means the longest wait, which the run's stop ends.
  delay = std::min(delay, static_cast<double>(kMaxRetryDelay.count()));
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(delay)));
}

}  // namespace quillmar::graph
