#pragma once
// A running token total that runs, nodes and subgraphs add completions to.
#include <memory>
#include <mutex>

#include "quillmar_core/chat.hpp"
#include "quillmar_core/fork_gate.hpp"

namespace quillmar {

// Thread-safe. An accumulator made with a parent also adds everything to the parent, so a run can
// keep its own total while feeding a caller-supplied one shared across runs.
class UsageAccumulator {
 public:
  UsageAccumulator() = default;
  explicit UsageAccumulator(std::shared_ptr<UsageAccumulator> parent) : parent_(std::move(parent)) {}
  UsageAccumulator(const UsageAccumulator&) = delete;
  UsageAccumulator& operator=(const UsageAccumulator&) = delete;

  void add(const ChatCompletion::Usage& usage);
  ChatCompletion::Usage snapshot() const;

 private:
  std::shared_ptr<UsageAccumulator> parent_;
  mutable ForkSafeMutex mutex_;
  ChatCompletion::Usage totals_;
};

}  // namespace quillmar
