/*
 * Runs hook phases through a required MandatoryHookRunner, using one timeout that is clamped once
 * at construction. It also builds each phase's HookPhaseContext by copying cancellation, deadline,
 * delivery, thread, step, pool-owner and lineage fields out of a graph::RunContext.
 */
#include "quillmar_core/hooks/hook_runtime.hpp"

#include <algorithm>
#include <stdexcept>

#include "quillmar_core/graph/run_context.hpp"

namespace quillmar {
namespace {

std::chrono::milliseconds clamp_timeout(std::chrono::milliseconds timeout) {
  // A negative timeout means the longest allowed, not the shortest. Any other value is held
  // between kMinHookTimeout and kMaxHookTimeout.
  if (timeout.count() < 0) return HookRuntime::kMaxHookTimeout;
  return std::clamp(timeout, HookRuntime::kMinHookTimeout, HookRuntime::kMaxHookTimeout);
}

}  // namespace

HookRuntime::HookRuntime(std::shared_ptr<MandatoryHookRunner> runner, std::chrono::milliseconds timeout)
    : runner_(std::move(runner)), timeout_(clamp_timeout(timeout)) {
  // run_phase dereferences runner_ without checking it, so a null runner is refused here.
  if (!runner_) throw std::invalid_argument("hook runtime: a runner is required");
}

asio::awaitable<void> HookRuntime::run_phase(RuntimeEvent event, HookPhaseContext context) const {
  asio::awaitable<void> phase = runner_->run_phase(std::move(event), std::move(context), timeout_);
  co_await std::move(phase);
}

HookPhaseContext hook_phase_context(const graph::RunContext& ctx) {
  HookPhaseContext context;
  context.cancel_token = ctx.cancel_token;
  context.budget_cancel_token = ctx.budget_cancel_token;
  context.deadline = ctx.deadline;
  context.deliveries = ctx.hook_deliveries;
  context.thread_id = ctx.thread_id;
  context.step = ctx.step;
  context.pool_owner = ctx.pool_owner;
  context.dispatch_lineage = ctx.dispatch_lineage;
  return context;
}

}  // namespace quillmar
