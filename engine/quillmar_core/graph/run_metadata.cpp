/*
 * Turns a millisecond timeout into a steady-clock deadline, saturating at the clock's largest time
 * point instead of overflowing.
 */
#include "quillmar_core/graph/run_metadata.hpp"

#include <limits>

namespace quillmar::graph {

void RunMetadata::set_timeout_ms(std::uint64_t ms) {
  using clock = std::chrono::steady_clock;
  const auto now = clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(clock::time_point::max() - now).count();
  // room counts the whole milliseconds left before max(), so any smaller ms fits both the addition
  // and the int64 cast.
  if (ms >= static_cast<std::uint64_t>(room)) {
    deadline = clock::time_point::max();
  } else {
    deadline = now + std::chrono::milliseconds(static_cast<std::int64_t>(ms));
  }
}

}  // namespace quillmar::graph
