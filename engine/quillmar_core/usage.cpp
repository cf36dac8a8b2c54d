/*
 * Totals token usage per accumulator under a mutex and forwards each addition to any parent, so
 * every ancestor in a chain sees the same counts.
 */
#include "quillmar_core/usage.hpp"

namespace quillmar {

void UsageAccumulator::add(const ChatCompletion::Usage& usage) {
  {
    std::lock_guard lock(mutex_);
    totals_.prompt_tokens += usage.prompt_tokens;
    totals_.completion_tokens += usage.completion_tokens;
    totals_.total_tokens += usage.total_tokens;
  }
  // The parent is called after the lock's block ends, so this accumulator's mutex is not held
  // while the parent takes its own.
  if (parent_) parent_->add(usage);
}

ChatCompletion::Usage UsageAccumulator::snapshot() const {
  std::lock_guard lock(mutex_);
  return totals_;
}

}  // namespace quillmar
