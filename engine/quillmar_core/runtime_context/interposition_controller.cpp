/*
 * Routes a model call through an activated context epoch. It assembles the turn and derives one
 * dispatch id per attempt from owner, epoch, thread, request digest and attempt number. It then
 * replays a settled outcome, waits behind a parallel call dispatching the same turn, or dispatches
 * through the dispatcher, which records receipts and outcomes. Activation and hook runtime are
 * swapped under a mutex and read together once per call, so a call keeps the state it started
 * with. activate must precede any invoke. Phases are raised around the dispatch, and observed
 * deliveries are drained even when the call fails.
 */
#include "quillmar_core/runtime_context/interposition_controller.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <stdexcept>

#include "canonical_record.hpp"
#include "quillmar_core/dispatch_lineage.hpp"
#include "quillmar_core/errors.hpp"
#include "quillmar_core/linked_cancel_token.hpp"
#include "quillmar_core/wait_watch.hpp"
#include "quillmar_core/graph/run_context.hpp"
#include "runtime_context/dispatch_flights.hpp"
#include "runtime_context/interposed_phases.hpp"

namespace quillmar {
namespace {

// This runs while the assembler is being constructed, so a null store throws before the assembler
// is given a reference to it.
ContextStore& required_store(const std::shared_ptr<ContextStore>& store) {
  if (!store) throw std::invalid_argument("runtime interposition controller: a context store is required");
  return *store;
}

// Static skill ids become the skill requirement; every other requirement keeps its default.
RuntimeContextRequirements skill_requirements(std::vector<std::string> skills) {
  RuntimeContextRequirements requirements;
  requirements.required_skill_artifact_ids = std::move(skills);
  return requirements;
}

}  // namespace

std::string dispatch_key_digest(const std::string& owner_id, const std::string& epoch_id, const std::string& thread_id,
                                const std::string& request_digest, std::uint64_t attempt) {
  ledger::RecordWriter key("dispatch_key");
  key.text("owner_id", owner_id);
  key.text("epoch_id", epoch_id);
  key.text("thread_id", thread_id);
  key.text("request_digest", request_digest);
  key.count("attempt", attempt);
  return key.seal().id;
}

RuntimeInterpositionController::RuntimeInterpositionController(
    std::shared_ptr<Provider> provider, std::shared_ptr<ContextStore> context_store,
    std::shared_ptr<ProviderDispatchReceiptStore> dispatch_store, std::string provider_binding_identity,
    std::uint64_t max_input_tokens, std::vector<std::string> static_required_skill_artifact_ids)
    : RuntimeInterpositionController(std::move(provider), std::move(context_store), std::move(dispatch_store),
                                     std::move(provider_binding_identity), max_input_tokens,
                                     skill_requirements(std::move(static_required_skill_artifact_ids))) {}

RuntimeInterpositionController::RuntimeInterpositionController(
    std::shared_ptr<Provider> provider, std::shared_ptr<ContextStore> context_store,
    std::shared_ptr<ProviderDispatchReceiptStore> dispatch_store, std::string provider_binding_identity,
    std::uint64_t max_input_tokens, RuntimeContextRequirements requirements)
    : context_store_(std::move(context_store)),
      dispatcher_(std::move(provider), std::move(dispatch_store), std::move(provider_binding_identity)),
      assembler_(required_store(context_store_), max_input_tokens, std::move(requirements)),
      flights_(std::make_shared<DispatchFlights>()) {}

void RuntimeInterpositionController::activate(std::string owner_id, ContextEpoch epoch) {
  if (owner_id.empty()) throw std::invalid_argument("runtime interposition controller: owner_id must not be empty");
  const RuntimeContextRequirements& required = assembler_.requirements();
  for (const auto* ids : {&required.required_skill_artifact_ids, &required.required_artifact_ids}) {
    for (const auto& id : *ids) {
      // Every required artifact is checked before anything changes, so a refused activation leaves
      // the previous one in place.
      if (!epoch.has_artifact(id))
        throw std::invalid_argument("required context artifact " + id + " is not in context epoch " + epoch.id());
    }
  }
  // The activation is built outside the lock; only the pointer replacement is locked.
  auto activation = std::make_shared<const Activation>(this, std::move(owner_id), std::move(epoch));
  std::lock_guard lock(mutex_);
  activation_ = std::move(activation);
}

void RuntimeInterpositionController::clear() {
  // dropped is declared before the lock, so it is destroyed after the lock is released. Releasing
  // what may be the last reference to the old activation then happens outside the mutex.
  std::shared_ptr<const Activation> dropped;
  std::lock_guard lock(mutex_);
  dropped = std::move(activation_);
}

bool RuntimeInterpositionController::active() const {
  std::lock_guard lock(mutex_);
  return activation_ != nullptr;
}

std::string RuntimeInterpositionController::activated_owner() const {
  std::lock_guard lock(mutex_);
  return activation_ ? activation_->owner_id : std::string();
}

std::shared_ptr<const InterpositionActivation> RuntimeInterpositionController::activation() const {
  std::lock_guard lock(mutex_);
  return activation_;
}

void RuntimeInterpositionController::set_hook_runtime(std::shared_ptr<HookRuntime> runtime) {
  std::lock_guard lock(mutex_);
  // The previous runtime ends up in the parameter and is released when the function returns, after
  // the lock has gone.
  hooks_.swap(runtime);
}

RuntimeInterpositionController::CallState RuntimeInterpositionController::snapshot() const {
  std::lock_guard lock(mutex_);
  // Activation and hook runtime are read in one locked step, so a call never pairs one activation
  // with another moment's runtime.
  return CallState{activation_, hooks_};
}

std::shared_ptr<const EpochContext> RuntimeInterpositionController::epoch_context(const Activation& activation) const {
  {
    // The epoch is read without holding the activation's lock. Two racing calls may both read it,
    // but the first stored context is kept and returned to both.
    std::lock_guard lock(activation.mutex);
    if (activation.context) return activation.context;
  }
  auto context = std::make_shared<const EpochContext>(assembler_.read_epoch(activation.owner_id, activation.epoch));
  std::lock_guard lock(activation.mutex);
  if (!activation.context) activation.context = std::move(context);
  return activation.context;
}

ChatCompletion RuntimeInterpositionController::invoke(CompletionParams params, ChunkCallback on_chunk) {
  // An explicit lineage in params wins; otherwise the calling context's current lineage is used.
  if (!params.dispatch_lineage) params.dispatch_lineage = current_dispatch_lineage();
  // The caller's token is wrapped in a linked one, and the linked token is what the call observes.
  LinkedCancelToken stop = LinkedCancelToken::watched(params.cancel_token);
  params.cancel_token = stop.token();
  asio::io_context context;
  // The blocking form runs the coroutine on a private io_context; result.get() rethrows anything
  // run_call threw.
  auto result = asio::co_spawn(context, run_call(nullptr, std::move(params), std::move(on_chunk)), asio::use_future);
  run_watched(context);
  return std::move(result.get().completion);
}

asio::awaitable<InterposedCompletion> RuntimeInterpositionController::invoke(const graph::RunContext& run,
                                                                              CompletionParams params,
                                                                              ChunkCallback on_chunk) {
  asio::awaitable<InterposedCompletion> call = run_call(&run, std::move(params), std::move(on_chunk));
  co_return co_await std::move(call);
}

// The turn's first attempt that has not failed (nor, under a non-Strict epoch, ended needing
// reconciliation), and its outcome when it is settled. For a turn's stored-order form, an attempt
// settled as not sent by the check for it (kNotSentCheckError) ends the search: none is open.
std::optional<RuntimeInterpositionController::OpenAttempt> RuntimeInterpositionController::first_open_attempt(
    const Activation& activation, const graph::RunContext* run, const std::string& request_digest,
    TurnForm form) const {
  // Attempts are searched from 1 upward. For example, attempt 1 Failed and attempt 2 with no
  // outcome returns attempt 2 unsettled, and its id is what gets dispatched.
  for (std::uint64_t attempt = 1; attempt <= kMaxDispatchAttempts; ++attempt) {
    // Outside a run the thread id is empty, so attempts are keyed by owner, epoch and digest
    // alone.
    std::string id = dispatch_key_digest(activation.owner_id, activation.epoch.id(), run ? run->thread_id : "",
                                         request_digest, attempt);
    // An empty receipt id accepts any outcome of the dispatch.
    auto outcome = checked_outcome(dispatcher_.outcomes(), id, "");
    if (outcome && outcome->state() == ProviderDispatchState::Failed) {
      if (form == TurnForm::StoredOrder && outcome->error() == kNotSentCheckError) return std::nullopt;
      continue;
    }
    if (outcome && outcome->state() == ProviderDispatchState::ReconciliationRequired) {
      // Non-Strict epochs step past an attempt needing reconciliation as if it had failed; Strict
      // epochs stop the search with an error.
      if (activation.epoch.guarantee_profile() != RuntimeGuaranteeProfile::Strict) continue;
      throw std::runtime_error("dispatch " + id + " is settled as ReconciliationRequired: the provider may have "
                               "billed it, and context epoch " + activation.epoch.id() +
                               " is Strict; settle it as Succeeded or Failed before retrying");
    }
    return OpenAttempt{std::move(id), std::move(outcome)};
  }
  // Reached only when every attempt up to kMaxDispatchAttempts was skipped.
  throw std::runtime_error("model turn " + request_digest + " of context epoch " + activation.epoch.id() +
                           " has failed " + std::to_string(kMaxDispatchAttempts) + " dispatch attempts");
}

// A turn that its prepared form has not answered may be one an earlier version journaled in its
// stored-order form: that form's first open attempt when it is settled or was admitted.
std::optional<RuntimeInterpositionController::EarlierAttempt> RuntimeInterpositionController::stored_order_attempt(
    const Activation& activation, const EpochContext& context, const graph::RunContext* run,
    CompletionRequest request, const std::string& request_digest) const {
  // The caller's request is reassembled in stored order with no prepare step, giving the digest
  // such a turn would have been journaled under.
  RuntimeTurn turn = assembler_.assemble(activation.epoch, context, std::move(request), {}, TurnForm::StoredOrder);
  const std::string& digest = turn.receipt.normalized_request_digest();
  // Equal digests mean both forms name the same turn, which the prepared search has already
  // covered.
  if (digest == request_digest) return std::nullopt;
  std::optional<OpenAttempt> open = first_open_attempt(activation, run, digest, TurnForm::StoredOrder);
  // An open attempt only counts when it is settled or the dispatcher reports it admitted for this
  // stored-order turn; otherwise the prepared form proceeds.
  if (!open || (!open->settled && !dispatcher_.admitted(open->dispatch_id, turn))) return std::nullopt;
  return EarlierAttempt{std::move(*open), std::move(turn)};
}

asio::awaitable<InterposedCompletion> RuntimeInterpositionController::run_call(const graph::RunContext* run,
                                                                                CompletionParams params,
                                                                                ChunkCallback on_chunk) {
  CallState state = snapshot();
  // A run this controller already served carries its activation, so the call stays on that epoch
  // even if the controller has been re-activated since.
  if (run && run->served_activation && run->served_activation->controller == this)
    state.activation = run->served_activation;
  if (!state.activation) {
    throw std::runtime_error("interposition controller is not active; call activate(owner_id, epoch) first");
  }
  const Activation& activation = *state.activation;
  // A run may only use the controller when the run's owner scope is the activated owner.
  if (run && run->owner_scope != activation.owner_id) {
    const std::string activated = "interposition controller is activated for owner " + quote_text(activation.owner_id);
    if (run->owner_scope.empty())
      throw graph::BoundaryError(activated + ", but the run has no owner scope: the controller was not active "
                                             "when the run started");
    throw graph::BoundaryError(activated + ", not for the run's owner scope " + quote_text(run->owner_scope));
  }
  InterposedPhases phases(run, state.hooks, activation.owner_id, activation.epoch.run_id(), params.cancel_token,
                          params.dispatch_lineage);
  const std::shared_ptr<graph::CancelToken> stop = params.cancel_token;
  // The dispatches this call is made inside: it never waits for one of them to land.
  const std::shared_ptr<const DispatchLineage> inside =
      params.dispatch_lineage ? params.dispatch_lineage : run ? run->dispatch_lineage : nullptr;

  // Failures are captured rather than thrown at once, so observed deliveries are still drained
  // before the error is rethrown.
  std::exception_ptr failure;
  InterposedCompletion result;
  try {
    CompletionRequest request = on_chunk ? CompletionRequest::stream(std::move(params), std::move(on_chunk))
                                         : CompletionRequest::collect(std::move(params));
    const std::shared_ptr<const EpochContext> context = epoch_context(activation);
    // The turn as the provider sends it: what the receipt, the hooks and the ledger record.
    const auto prepare = [this](CompletionParams& prepared) { dispatcher_.provider().prepare_messages(prepared); };
    // The copy is taken before assemble consumes the request, because the stored-order lookup
    // needs the caller's original form.
    CompletionRequest caller_request = request;  // for the turn's stored-order form, should it be needed
    RuntimeTurn turn = assembler_.assemble(activation.epoch, *context, std::move(request), prepare);
    const std::string& request_digest = turn.receipt.normalized_request_digest();

    // The turn's first attempt that has not failed: settled ones are replayed; one that another call
    // of this controller has in flight (the same turn, reached by parallel tasks) is waited for and
    // then read; other unsettled ones are left to the dispatch (which refuses to send an admitted
    // one again).
    std::string dispatch_id;
    std::optional<ProviderDispatchOutcomeReceipt> settled;
    std::optional<DispatchFlights::Lead> lead;
    for (;;) {
      // For the Prepared form first_open_attempt either returns an attempt or throws, so the
      // dereference always has a value.
      OpenAttempt open = *first_open_attempt(activation, run, request_digest, TurnForm::Prepared);
      dispatch_id = std::move(open.dispatch_id);
      settled = std::move(open.settled);
      if (settled) break;
      // The first call to join a dispatch id leads it; later calls for the same id follow its
      // flight.
      DispatchFlights::Place place = flights_->join(dispatch_id);
      if (place.leads) {
        // Holding lead marks this call as the one dispatching; it is reset once dispatch_turn has
        // returned.
        lead.emplace(*flights_, dispatch_id, std::move(place.flight));
        break;
      }
      // A follower refuses to wait on a dispatch it is itself running inside, because that wait
      // could never end.
      if (find_dispatch(inside, dispatch_id))
        throw std::runtime_error("model turn " + request_digest + " is being dispatched (dispatch " + dispatch_id +
                                 ") by a call that this one runs inside: the provider serving that turn asked for "
                                 "the same turn again, which would wait for itself");
      asio::awaitable<void> followed = DispatchFlights::follow(std::move(place.flight), stop);
      co_await std::move(followed);
      // After waking, the loop searches again, because the leader may have settled the attempt or
      // failed it and left the next attempt open.
      if (stop) stop->throw_if_cancelled("while the same model turn was dispatched by another call");
    }
    // A turn journaled by an earlier version in its stored-order form is found under that form's
    // digest while its prepared form has neither an answer nor an attempt left open: its settled
    // answer is replayed, and an attempt it admitted and left open is refused as the dispatch
    // refuses one (the leader does this lookup; the calls that follow it then find the same).
    std::optional<EarlierAttempt> earlier;
    // The lookup runs only when the prepared attempt is unsettled, its stored order differs, and
    // the prepared attempt is not already admitted and pending.
    if (!settled && turn.stored_order_differs &&
        dispatcher_.state(dispatch_id) != ProviderDispatchState::AdmittedPending) {
      earlier = stored_order_attempt(activation, *context, run, std::move(caller_request), request_digest);
      if (earlier) {
        dispatch_id = earlier->open.dispatch_id;
        settled = earlier->open.settled;
      }
    }
    // Hooks see the assembly receipt of whichever form is actually being answered.
    const std::string& assembly_receipt_id = earlier ? earlier->turn.receipt.id() : turn.receipt.id();
    json request_data = phases.request_data(turn.request.params(), dispatch_id, assembly_receipt_id, activation.epoch.id());
    asio::awaitable<void> before = phases.raise(graph::LifecyclePhase::BeforeProviderRequest, request_data);
    co_await std::move(before);

    if (settled) {
      result.completion = dispatcher_.settled_completion(*settled);
      result.replayed = true;
      const std::string& content = result.completion.message.content;
      // A replay of a streaming request delivers the whole stored content as one chunk, and
      // nothing when it is empty.
      if (turn.request.streaming() && turn.request.on_chunk() && !content.empty()) turn.request.on_chunk()(content);
    } else if (earlier) {
      // An attempt the stored-order form admitted is handed to answer_admitted rather than sent to
      // the provider again.
      result.completion = dispatcher_.answer_admitted(dispatch_id, earlier->turn);
      result.replayed = true;
    } else {
      // What the provider does while it serves the turn runs inside this dispatch.
      turn.request.params().dispatch_lineage =
          std::make_shared<const DispatchLineage>(DispatchLineage{dispatch_id, request_digest, inside});
      asio::awaitable<ChatCompletion> dispatched = dispatcher_.dispatch_turn(std::move(dispatch_id), std::move(turn));
      result.completion = co_await std::move(dispatched);
      lead.reset();  // settled: the calls that wait for it read its outcome
    }

    // The response data is only built when the response phase is observed.
    if (phases.observes(graph::LifecyclePhase::AfterProviderResponse)) {
      json response_data = phases.response_data(std::move(request_data), result.completion, result.replayed);
      asio::awaitable<void> after = phases.raise(graph::LifecyclePhase::AfterProviderResponse, std::move(response_data));
      co_await std::move(after);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // This runs on success and on failure alike, before any captured error is rethrown.
  asio::awaitable<void> delivered = phases.deliver_observed();
  co_await std::move(delivered);
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

}  // namespace quillmar
