#pragma once
// Runs the admitted hooks of a phase: matches their predicates against the event, maps their
// inputs, journals every invocation and executes the attempts on the hook executor.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "quillmar_core/cancel_token.hpp"
#include "quillmar_core/contextual_tool.hpp"
#include "quillmar_core/hooks/hook_delivery_queue.hpp"
#include "quillmar_core/hooks/hook_journal.hpp"
#include "quillmar_core/hooks/hook_registry.hpp"
#include "quillmar_core/runtime_context/context_artifact.hpp"

namespace quillmar {

class PoolOwner;

// What one attempt produced: its receipt and the context artifacts the hook made (if any).
struct HookExecutionAttempt {
  HookExecutionReceipt receipt;
  std::vector<ContextArtifact> artifacts;
};

// Executes one attempt. The runner calls it on the thread that fires the phase and awaits the
// returned coroutine on the hook executor; the invocation and the event stay alive until it
// completes, even when the runner stopped waiting for it. An exception leaving it fails the
// attempt. The context carries a cancel token that fires when the runner gives up on the attempt.
using HookExecutionFunction = std::function<asio::awaitable<HookExecutionAttempt>(
    const HookInvocation& invocation, const RuntimeEvent& event, std::uint32_t attempt, ToolExecutionContext context)>;

// Receives the artifacts of every successful attempt that made some; empty: they are dropped.
using HookArtifactObserver = std::function<void(const HookInvocation& invocation, const RuntimeEvent& event,
                                                const std::vector<ContextArtifact>& artifacts)>;

// What the waits of one phase answer to, and where its observational deliveries go.
struct HookPhaseContext {
  // The run's stop signals: they end the wait for a blocking hook at phases up to
  // BeforeTerminalPublication (CancelledError). At the run-end phases they end the wait for the
  // blocking hooks without an error, and the hooks go on in the background under their timeouts.
  std::shared_ptr<graph::CancelToken> cancel_token;
  std::shared_ptr<graph::CancelToken> budget_cancel_token;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // The run's queue; empty: observational deliveries finish before run_phase returns.
  std::shared_ptr<HookDeliveryQueue> deliveries;
  std::string thread_id;
  std::int32_t step = 0;
  // Whose share of the hook executor's threads the phase's attempts take (null: no owner's).
  std::shared_ptr<PoolOwner> pool_owner;
  // What the run firing the phase runs inside (a hook attempt's callback among them): the attempts
  // never wait for threads the attempts it runs inside hold, and their callbacks run inside it.
  std::shared_ptr<const DispatchLineage> dispatch_lineage;
};

// Retries of an attempt that failed: Idempotent hooks whose effect is known get up to
// kMaxHookAttempts attempts, the pauses between them growing from kFirstRetryPause; others one.
constexpr std::uint32_t kMaxHookAttempts = 3;
constexpr std::chrono::milliseconds kFirstRetryPause{100};

class MandatoryHookRunner {
 public:
  MandatoryHookRunner(std::shared_ptr<HookJournal> journal, std::shared_ptr<const HookRegistry> registry,
                      HookExecutionFunction execute, HookArtifactObserver observe_artifacts, std::string identity);

  bool handles(HookPhase phase) const { return registry_->has_hooks(phase); }
  bool reads_run_members(HookPhase phase) const { return registry_->reads_run_members(phase); }
  // Whether some hook of the event's phase matches it: run_phase would fire at least one.
  bool would_fire(const RuntimeEventView& event) const;

  // Fires the hooks of event.phase whose predicates match: the observational ones are journaled
  // and queued first, then the blocking ones run in order while the caller waits. `timeout` bounds
  // each invocation (all its attempts and pauses). A failed or timed-out blocking FailClosed hook
  // at a phase up to BeforeTerminalPublication throws HookBoundaryBlocked and skips the hooks after
  // it; every other failure is journaled and the next hook runs.
  asio::awaitable<void> run_phase(RuntimeEvent event, HookPhaseContext context, std::chrono::milliseconds timeout) const;

  const HookRegistry& registry() const { return *registry_; }
  HookJournal& journal() const { return *journal_; }
  const std::string& identity() const { return identity_; }

 private:
  std::shared_ptr<HookJournal> journal_;
  std::shared_ptr<const HookRegistry> registry_;
  std::shared_ptr<const HookExecutionFunction> execute_;
  std::shared_ptr<const HookArtifactObserver> observe_artifacts_;
  std::string identity_;
};

}  // namespace quillmar
