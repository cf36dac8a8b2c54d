#pragma once
// The mandatory hook runtime a host installs on an engine (GraphEngine::set_hook_runtime): a runner
// and the timeout of every invocation. Thread-safe; one runtime may serve many engines and runs.
#include <chrono>
#include <memory>

#include <asio/awaitable.hpp>

#include "quillmar_core/hooks/hook_boundary_blocked.hpp"
#include "quillmar_core/hooks/hook_runner.hpp"

namespace quillmar {

namespace graph {
struct RunContext;
}

class HookRuntime {
 public:
  // Timeouts are clamped to [kMinHookTimeout, kMaxHookTimeout]; a negative count (a larger count
  // wrapped by its caller) means the maximum.
  static constexpr std::chrono::milliseconds kMinHookTimeout{1};
  static constexpr std::chrono::milliseconds kMaxHookTimeout{2147483647};

  HookRuntime(std::shared_ptr<MandatoryHookRunner> runner, std::chrono::milliseconds timeout);

  // Whether any admitted hook applies to the phase (its predicate aside).
  bool handles(HookPhase phase) const { return runner_->handles(phase); }
  bool would_fire(const RuntimeEventView& event) const { return runner_->would_fire(event); }
  bool reads_run_members(HookPhase phase) const { return runner_->reads_run_members(phase); }

  // Fires one phase: see MandatoryHookRunner::run_phase. Usable outside runs too (a provider call
  // that fires the provider phases itself); give it a queue and drain it when the call ends.
  asio::awaitable<void> run_phase(RuntimeEvent event, HookPhaseContext context) const;

  const std::shared_ptr<MandatoryHookRunner>& runner() const { return runner_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  std::shared_ptr<MandatoryHookRunner> runner_;
  std::chrono::milliseconds timeout_;
};

// The phase context of a node's or run's context: its stop signals, queue, thread and step.
HookPhaseContext hook_phase_context(const graph::RunContext& ctx);

}  // namespace quillmar
