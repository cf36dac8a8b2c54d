#include "quillmar_core/hooks/hook_runner.hpp"

#include <algorithm>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quillmar_core/async_signal.hpp"
#include "hooks/event_reading.hpp"
#include "quillmar_core/canonical.hpp"
#include "quillmar_core/errors.hpp"
#include "quillmar_core/hooks/hook_boundary_blocked.hpp"
#include "quillmar_core/hooks/hook_executor.hpp"
#include "quillmar_core/redact.hpp"

namespace quillmar {
namespace {

using Clock = std::chrono::steady_clock;

// One invocation and everything its attempts need; shared with attempts that outlive the wait.
struct InvocationTask {
  HookInvocation invocation;
  std::shared_ptr<const RuntimeEvent> event;
  std::shared_ptr<const HookExecutionFunction> execute;
  std::shared_ptr<const HookArtifactObserver> observe;
  std::shared_ptr<HookJournal> journal;
  std::uint32_t max_attempts = 1;
  std::chrono::milliseconds timeout{0};
  HookPhaseContext context;
  bool stoppable = false;  // the run's stop signals end the wait
};

struct AttemptState {
  std::shared_ptr<const InvocationTask> task;  // keeps the invocation, event and function alive
  std::mutex mutex;
  std::optional<Clock::time_point> started_at;  // when an executor thread began the callback
  bool done = false;
  std::optional<HookExecutionAttempt> result;
  std::exception_ptr error;
  AsyncSignal started;
  AsyncSignal finished;
};

enum class AttemptEnd { Completed, Crashed, TimedOut, Stopped, Unavailable };

struct AttemptResult {
  std::optional<HookExecutionAttempt> attempt;
  std::string crash;      // Crashed: what was thrown; TimedOut before it began: why it could not
  bool began = false;     // the callback began
};

struct Outcome {
  HookExecutionState state = HookExecutionState::Succeeded;
  std::string reason;  // why it did not succeed
};

std::string first_line(const std::string& text) {
  std::size_t start = text.find_first_not_of("\r\n");
  if (start == std::string::npos) return "failed without an error text";
  return text.substr(start, text.find_first_of("\r\n", start) - start);
}

// Why the run asked to stop, or nothing. The run's token is cancelled at its deadline too: the
// deadline is looked at first.
std::optional<std::string> stop_reason(const HookPhaseContext& context) {
  if (context.deadline && Clock::now() >= *context.deadline) return std::string("deadline exceeded");
  if (context.cancel_token && context.cancel_token->is_cancelled()) return std::string("run cancelled");
  if (context.budget_cancel_token && context.budget_cancel_token->is_cancelled()) return std::string("budget exhausted");
  return std::nullopt;
}

// Awaits `signal` until `until` at the latest (time_point::max(): no limit). A stoppable wait also ends when the run is cancelled,
// passes its deadline or runs out of budget.
asio::awaitable<void> await_within(const InvocationTask& task, const AsyncSignal& signal, Clock::time_point until) {
  std::uint64_t budget = 0;
  const auto& budget_token = task.context.budget_cancel_token;
  if (task.stoppable && budget_token) budget = budget_token->on_cancel([signal] { signal.fire(); });
  if (task.stoppable && task.context.deadline) until = std::min(until, *task.context.deadline);
  std::shared_ptr<graph::CancelToken> cancel = task.stoppable ? task.context.cancel_token : nullptr;
  std::optional<Clock::time_point> deadline;
  if (until != Clock::time_point::max()) deadline = until;
  co_await await_signal_or_stop(signal, cancel, deadline);
  if (budget) budget_token->remove_callback(budget);
}

// The attempt's callback, begun when an executor thread takes it up: its time limit (`limit` after
// this) counts from there. Not begun when its run stopped waiting for it meanwhile.
asio::awaitable<HookExecutionAttempt> begin_attempt(std::shared_ptr<AttemptState> state, std::uint32_t number,
                                                    ToolExecutionContext context, Clock::duration limit) {
  // Queued, never begun inline: the thread spawning it may serve the pool too (a run a hook's
  // callback started, driven on that hook's thread), and a callback begun there would hold up the
  // run that waits for it.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  const Clock::time_point now = Clock::now();
  {
    std::lock_guard lock(state->mutex);
    state->started_at = now;
  }
  state->started.fire();
  if (context.cancel_token->is_cancelled()) throw graph::CancelledError("the hook's run stopped waiting for it");
  context.deadline = now + limit;
  const InvocationTask& task = *state->task;
  co_return co_await (*task.execute)(task.invocation, *task.event, number, std::move(context));
}

// Starts one attempt on the pool. False (with `crash` set) when it could not be queued.
// The lease keeps the thread counted as taken until the attempt ends, also past its run's wait.
bool spawn_attempt(const std::shared_ptr<AttemptState>& state, const HookThreadLease& thread,
                   std::uint32_t number, ToolExecutionContext context, Clock::duration limit, std::string& crash) {
  try {
    asio::co_spawn(thread.executor, begin_attempt(state, number, std::move(context), limit),
                   [state, held = thread.held](std::exception_ptr error, HookExecutionAttempt attempt) {
      {
        std::lock_guard lock(state->mutex);
        state->done = true;
        if (error) {
          state->error = error;
        } else {
          state->result = std::move(attempt);
        }
      }
      state->finished.fire();
    });
    return true;
  } catch (...) {
    crash = redact_error_text(exception_text(std::current_exception()));
    return false;
  }
}

// A thread of the attempt's owner's share for it: a lease, or the end of an attempt that got none.
// An owner whose share is taken by its own hooks still running waits for one of them until `until`
// or its run's stop; no other owner's hooks make it wait, nor the hook attempts its work runs inside. A process whose threads are all taken, or
// that can start none, fails the attempt at once.
asio::awaitable<std::optional<AttemptEnd>> lease_for(const InvocationTask& task, Clock::time_point until,
                                                     std::optional<HookThreadLease>& lease, AttemptResult& out) {
  const std::size_t depth = hook_attempt_depth(task.context.dispatch_lineage);
  for (;;) {
    const AsyncSignal freed;
    HookThreadOffer offer = lease_hook_thread(task.context.pool_owner, depth, [freed] { freed.fire(); });
    struct Waiting {
      std::uint64_t waiter;
      ~Waiting() { stop_waiting_for_hook_thread(waiter); }
    } waiting{offer.waiter};
    if (offer.lease) {
      lease = std::move(offer.lease);
      co_return std::nullopt;
    }
    switch (offer.refusal) {
      case HookThreadOffer::Refusal::ShutDown: co_return AttemptEnd::Unavailable;
      case HookThreadOffer::Refusal::OwnerBusy: break;
      default:
        out.crash = offer.reason;
        co_return AttemptEnd::Crashed;
    }
    co_await await_within(task, freed, until);
    if (task.stoppable && stop_reason(task.context)) co_return AttemptEnd::Stopped;
    if (Clock::now() >= until) {
      out.crash = "it never began: " + offer.reason;
      co_return AttemptEnd::TimedOut;
    }
  }
}

// The attempt may run until `until`: its wait for a thread of its owner's counts, the moment between
// its start on the pool and its callback's beginning does not.
asio::awaitable<AttemptEnd> run_attempt(const std::shared_ptr<const InvocationTask>& task, std::uint32_t number,
                                        Clock::time_point& until, AttemptResult& out) {
  // A run that has stopped already does not start a blocking hook it would not wait for.
  if (task->stoppable && stop_reason(task->context)) co_return AttemptEnd::Stopped;
  std::optional<HookThreadLease> thread;
  if (std::optional<AttemptEnd> refused = co_await lease_for(*task, until, thread, out)) co_return *refused;
  auto state = std::make_shared<AttemptState>();
  state->task = task;
  auto give_up = std::make_shared<graph::CancelToken>();
  ToolExecutionContext context;
  context.cancel_token = give_up;
  context.thread_id = task->context.thread_id;
  context.run_id = task->event->run_id;
  context.owner_scope = task->event->owner_scope;
  context.node_name = task->event->node_name;
  context.tool_call_id = task->invocation.invocation_id;
  context.step = task->context.step;
  context.dispatch_lineage = inside_hook_attempt(task->context.dispatch_lineage, give_up);
  const Clock::time_point queued_at = Clock::now();
  if (!spawn_attempt(state, *thread, number, std::move(context), until - queued_at, out.crash))
    co_return AttemptEnd::Crashed;
  thread.reset();

  const AsyncSignal started = state->started;
  co_await await_within(*task, started, Clock::time_point::max());
  {
    std::lock_guard lock(state->mutex);
    if (!state->started_at) {
      give_up->cancel();  // the run stopped first: the callback is not begun
      co_return AttemptEnd::Stopped;
    }
    until += *state->started_at - queued_at;
  }
  out.began = true;
  task->journal->transition(task->invocation.invocation_id, HookExecutionState::Running);
  const AsyncSignal finished = state->finished;
  co_await await_within(*task, finished, until);
  {
    std::lock_guard lock(state->mutex);
    if (state->done) {
      if (state->error) {
        out.crash = redact_error_text(exception_text(state->error));
        co_return AttemptEnd::Crashed;
      }
      out.attempt = std::move(state->result);
      co_return AttemptEnd::Completed;
    }
  }
  give_up->cancel();  // the attempt runs on; whatever it reports later changes nothing
  co_return stop_reason(task->context) && task->stoppable ? AttemptEnd::Stopped : AttemptEnd::TimedOut;
}

// Waits `pause` (cut at `until`) before a retry. False when the run asked to stop meanwhile.
asio::awaitable<bool> pause_before_retry(const InvocationTask& task, std::chrono::milliseconds pause) {
  const AsyncSignal woken;
  co_await await_within(task, woken, Clock::now() + pause);
  co_return !(task.stoppable && stop_reason(task.context));
}

HookExecutionReceipt runner_receipt(const HookInvocation& invocation, std::uint32_t number, HookExecutionState state,
                                    bool reached, std::string error) {
  HookExecutionReceiptData data;
  data.invocation_id = invocation.invocation_id;
  data.attempt = number;
  data.state = state;
  data.idempotency_key = invocation.invocation_id;
  data.target_reached = reached;
  data.detail = error;
  data.error = std::move(error);
  return HookExecutionReceipt::create(std::move(data));
}

// Keeps the attempt's receipt under this invocation's ids, whatever the target wrote there.
HookExecutionReceipt own_receipt(const HookInvocation& invocation, std::uint32_t number,
                                 const HookExecutionReceipt& reported) {
  HookExecutionReceiptData data = reported.data();
  data.invocation_id = invocation.invocation_id;
  data.idempotency_key = invocation.invocation_id;
  data.attempt = number;
  if (data.succeeded != (data.state == HookExecutionState::Succeeded)) {
    data.succeeded = false;
    data.state = HookExecutionState::Failed;
  }
  return HookExecutionReceipt::create(std::move(data));
}

// Runs one invocation to its end. Throws CancelledError when the run stopped the wait.
asio::awaitable<Outcome> run_invocation(std::shared_ptr<const InvocationTask> task) {
  const HookInvocation& invocation = task->invocation;
  HookJournal& journal = *task->journal;  // Running from the moment a callback begins
  Clock::time_point until = Clock::now() + task->timeout;
  std::string last_error;
  for (std::uint32_t number = 1;; ++number) {
    AttemptResult result;
    const AttemptEnd end = co_await run_attempt(task, number, until, result);
    if (end == AttemptEnd::Completed) {
      HookExecutionReceipt receipt = own_receipt(invocation, number, result.attempt->receipt);
      journal.record(receipt);
      if (receipt.data().succeeded) {
        std::string observer_error;
        if (!result.attempt->artifacts.empty() && task->observe && *task->observe) {
          try {
            (*task->observe)(invocation, *task->event, result.attempt->artifacts);
          } catch (...) {
            observer_error =
                "the hook's artifacts were not kept: " + redact_error_text(exception_text(std::current_exception()));
          }
        }
        if (observer_error.empty()) {
          journal.transition(invocation.invocation_id, HookExecutionState::Succeeded);
          co_return Outcome{};
        }
        journal.transition(invocation.invocation_id, HookExecutionState::Failed);
        co_return Outcome{HookExecutionState::Failed, observer_error};
      }
      last_error = receipt.data().error.empty() ? receipt.data().detail : receipt.data().error;
    } else if (end == AttemptEnd::Crashed) {
      last_error = result.crash;
      journal.record(runner_receipt(invocation, number, HookExecutionState::Failed, result.began, result.crash));
    } else if (end == AttemptEnd::Unavailable) {
      std::string error = "the hook executor has shut down";
      journal.record(runner_receipt(invocation, number, HookExecutionState::Failed, false, error));
      journal.transition(invocation.invocation_id, HookExecutionState::Failed);
      co_return Outcome{HookExecutionState::Failed, error};
    } else if (end == AttemptEnd::TimedOut) {
      std::string error = "timed out after " + std::to_string(task->timeout.count()) + " ms";
      if (!result.began) error += ": " + result.crash;
      journal.record(runner_receipt(invocation, number, HookExecutionState::TimedOut, result.began, error));
      journal.transition(invocation.invocation_id, HookExecutionState::TimedOut);
      co_return Outcome{HookExecutionState::TimedOut, error};
    } else {
      journal.transition(invocation.invocation_id, HookExecutionState::Abandoned);
      const std::string hook = "lifecycle hook " + quote_text(invocation.definition_id);
      const std::string where = result.began ? "while " + hook + " ran"
                                : number > 1 ? "before a retry of " + hook + " began"
                                             : "before " + hook + " began";
      throw graph::CancelledError(stop_reason(task->context).value_or("run cancelled") + " (" + where + ")");
    }
    const std::chrono::milliseconds pause = kFirstRetryPause * (1u << (number - 1));
    if (number >= task->max_attempts || Clock::now() + pause >= until) break;
    if (!co_await pause_before_retry(*task, pause)) {
      journal.transition(invocation.invocation_id, HookExecutionState::Abandoned);
      throw graph::CancelledError(stop_reason(task->context).value_or("run cancelled") +
                                  " (before a retry of lifecycle hook " + quote_text(invocation.definition_id) + ")");
    }
  }
  journal.transition(invocation.invocation_id, HookExecutionState::Failed);
  co_return Outcome{HookExecutionState::Failed, last_error};
}

asio::awaitable<void> deliver(std::shared_ptr<const InvocationTask> task) {
  try {
    asio::awaitable<Outcome> running = run_invocation(std::move(task));
    co_await std::move(running);
  } catch (...) {
    // Observational: its outcome is in the journal.
  }
}

// Runs the blocking hooks of a run's end one after another, whatever their outcomes.
asio::awaitable<void> run_in_order(std::vector<std::shared_ptr<const InvocationTask>> tasks, AsyncSignal finished) {
  for (const auto& task : tasks) {
    try {
      asio::awaitable<Outcome> running = run_invocation(task);
      co_await std::move(running);
    } catch (...) {
      // Journaled; the hooks after it still run.
    }
  }
  finished.fire();
}

// The blocking hooks of a run's end (RunFailed, RunCancelled) run in order on the hook executor. The
// run waits for them until it is stopped (at once when it has been): they then go on without it, each
// under its timeout, their outcomes journaled.
asio::awaitable<void> run_end_hooks(std::vector<std::shared_ptr<const InvocationTask>> tasks,
                                    const HookPhaseContext& context) {
  const AsyncSignal finished;
  std::optional<asio::any_io_executor> pool = hook_executor();
  bool started = false;
  if (pool) {
    try {
      asio::co_spawn(*pool, run_in_order(tasks, finished), [](std::exception_ptr) {});
      started = true;
    } catch (...) {
      // Not started (memory exhausted): they run here.
    }
  }
  if (started) {
    co_await await_signal_or_stop(finished, context.cancel_token, context.deadline);
    co_return;
  }
  asio::awaitable<void> here = run_in_order(std::move(tasks), finished);
  co_await std::move(here);
}

// FailClosed holds for blocking hooks at the phases before the run's end; elsewhere a failure
// continues like Continue.
bool fails_closed(const HookInvocation& invocation) {
  return invocation.delivery == HookDelivery::BlockingMandatory && invocation.failure_mode == HookFailureMode::FailClosed &&
         static_cast<unsigned>(invocation.phase) <= static_cast<unsigned>(HookPhase::BeforeTerminalPublication);
}

}  // namespace

HookBoundaryBlocked::HookBoundaryBlocked(std::string definition_id, HookPhase phase, const std::string& reason)
    : std::runtime_error("lifecycle hook " + quote_text(definition_id) + " blocked " +
                         graph::lifecycle_phase_name(phase) + ": " + reason),
      definition_id_(std::move(definition_id)),
      phase_(phase) {}

MandatoryHookRunner::MandatoryHookRunner(std::shared_ptr<HookJournal> journal,
                                         std::shared_ptr<const HookRegistry> registry, HookExecutionFunction execute,
                                         HookArtifactObserver observe_artifacts, std::string identity)
    : journal_(std::move(journal)),
      registry_(std::move(registry)),
      execute_(std::make_shared<const HookExecutionFunction>(std::move(execute))),
      observe_artifacts_(std::make_shared<const HookArtifactObserver>(std::move(observe_artifacts))),
      identity_(std::move(identity)) {
  if (!journal_) throw std::invalid_argument("hook runner: a journal is required");
  if (!registry_) throw std::invalid_argument("hook runner: a registry is required");
  if (!*execute_) throw std::invalid_argument("hook runner: an execution function is required");
}

bool MandatoryHookRunner::would_fire(const RuntimeEventView& event) const { return registry_->any_matches(event); }

asio::awaitable<void> MandatoryHookRunner::run_phase(RuntimeEvent event, HookPhaseContext context,
                                                     std::chrono::milliseconds timeout) const {
  const std::shared_ptr<const HookRegistry::PhaseHooks> hooks = registry_->hooks_for(event.phase);
  if (hooks->empty()) co_return;
  const HookPhase phase = event.phase;
  auto shared_event = std::make_shared<const RuntimeEvent>(std::move(event));
  std::shared_ptr<HookDeliveryQueue> queue = context.deliveries;
  const bool own_queue = !queue;
  if (own_queue) queue = HookDeliveryQueue::create();

  std::vector<std::shared_ptr<const InvocationTask>> blocking;
  for (const auto& hook : *hooks) {
    const HookDefinitionData& data = hook->definition.data();
    if (!hooks::evaluate_predicate(data.predicate, RuntimeEventView::of(*shared_event))) continue;
    auto task = std::make_shared<InvocationTask>();
    HookInvocation& invocation = task->invocation;
    invocation.invocation_id = uuid_v7();
    invocation.definition_id = data.definition_id;
    invocation.hook_id = hook->definition.id();
    invocation.target_id = data.target_id;
    invocation.runner_identity = identity_;
    invocation.phase = phase;
    invocation.delivery = data.delivery;
    invocation.failure_mode = data.failure_mode;
    invocation.run_id = shared_event->run_id;
    invocation.input = hooks::map_hook_input(data.input_mapper, shared_event->data);
    task->event = shared_event;
    task->execute = execute_;
    task->observe = observe_artifacts_;
    task->journal = journal_;
    task->max_attempts =
        data.idempotency == HookIdempotency::Idempotent && data.effect != ToolEffectClass::Unknown ? kMaxHookAttempts : 1;
    task->timeout = timeout;
    task->context = context;
    task->context.deliveries.reset();
    task->stoppable = data.delivery == HookDelivery::BlockingMandatory &&
                      static_cast<unsigned>(phase) <= static_cast<unsigned>(HookPhase::BeforeTerminalPublication);
    journal_->schedule(invocation);
    if (data.delivery == HookDelivery::DurableObservational) {
      std::shared_ptr<const InvocationTask> queued = task;
      queue->push(HookDeliveryQueue::Delivery{
          [queued]() { return deliver(queued); },
          [queued]() { queued->journal->transition(queued->invocation.invocation_id, HookExecutionState::Abandoned); }});
    } else {
      blocking.push_back(std::move(task));
    }
  }

  const bool at_run_end = static_cast<unsigned>(phase) > static_cast<unsigned>(HookPhase::BeforeTerminalPublication);
  if (at_run_end && !blocking.empty()) {
    asio::awaitable<void> ending = run_end_hooks(std::move(blocking), context);
    co_await std::move(ending);
    blocking.clear();
  }
  for (const auto& task : blocking) {
    Outcome outcome = co_await run_invocation(task);
    if (outcome.state == HookExecutionState::Succeeded) continue;
    if (fails_closed(task->invocation))
      throw HookBoundaryBlocked(task->invocation.definition_id, phase, first_line(outcome.reason));
  }
  if (own_queue) co_await queue->drain();
}

}  // namespace quillmar
