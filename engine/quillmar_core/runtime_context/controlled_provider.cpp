/*
 * Wraps a Provider so each provider call is tied to a persisted dispatch receipt. dispatch_with
 * checks the request against its assembly receipt and persists an admission receipt before calling
 * the provider. It then settles an outcome: Succeeded with the canonical response, Failed, or
 * ReconciliationRequired when the call may have reached the provider. A dispatch whose identical
 * receipt is already present is answered from its settled outcome instead of being sent again;
 * admitted and answer_admitted let a caller check and replay a turn's dispatch. receipts_ and
 * outcomes_ are one store object seen through two interfaces.
 */
#include "quillmar_core/runtime_context/controlled_provider.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <stdexcept>

#include "quillmar_core/canonical.hpp"
#include "quillmar_core/cancel_token.hpp"
#include "quillmar_core/completion_digest.hpp"
#include "quillmar_core/errors.hpp"
#include "quillmar_core/linked_cancel_token.hpp"
#include "quillmar_core/wait_watch.hpp"
#include "runtime_context/chunk_sink.hpp"
#include "runtime_context/dispatch_error.hpp"
#include "runtime_context/record_message.hpp"

namespace quillmar {
namespace {

std::string put_result_name(ProviderDispatchOutcomePutResult result) {
  switch (result) {
    case ProviderDispatchOutcomePutResult::Stored: return "Stored";
    case ProviderDispatchOutcomePutResult::AlreadyPresent: return "AlreadyPresent";
    case ProviderDispatchOutcomePutResult::Conflict: return "Conflict";
    case ProviderDispatchOutcomePutResult::MissingDispatch: return "MissingDispatch";
  }
  // Reached only for a value outside the named cases, whose number is shown instead.
  return std::to_string(static_cast<unsigned>(result));
}

bool settled(ProviderDispatchOutcomePutResult result) {
  // Only these two results let dispatch_with hand back its completion.
  return result == ProviderDispatchOutcomePutResult::Stored || result == ProviderDispatchOutcomePutResult::AlreadyPresent;
}

// A call stopped by its cancel token may have reached the provider.
bool stopped(const CompletionParams& params, const std::exception_ptr& failure) {
  // Checked first, so a cancelled token counts as stopped whatever exception the call threw.
  if (params.cancel_token && params.cancel_token->is_cancelled()) return true;
  try {
    // Rethrowing lets the exception's type be inspected; only graph::CancelledError counts as
    // stopped.
    std::rethrow_exception(failure);
  } catch (const graph::CancelledError&) {
    return true;
  } catch (...) {
    return false;
  }
}

ProviderDispatchOutcomeReceipt make_outcome(const ProviderDispatchReceipt& receipt, ProviderDispatchState state,
                                            std::string response_digest, std::string error) {
  ProviderDispatchOutcomeReceiptData data;
  data.dispatch_id = receipt.dispatch_id();
  data.dispatch_receipt_id = receipt.id();
  data.state = state;
  data.response_digest = std::move(response_digest);
  data.error = std::move(error);
  return ProviderDispatchOutcomeReceipt::create(std::move(data));
}

ChatCompletion completion_from_response(const json& response) {
  ChatCompletion completion;
  // Anything thrown while reading these members is caught by settled_completion, which then
  // refuses the replay.
  completion.message = ledger::message_from_json(json_member(response, "message"));
  completion.stop_reason = json_member(response, "stop_reason").get<std::string>();
  const json& usage = json_member(response, "usage");
  completion.usage.prompt_tokens = json_member(usage, "prompt_tokens").get<int>();
  completion.usage.completion_tokens = json_member(usage, "completion_tokens").get<int>();
  completion.usage.total_tokens = json_member(usage, "total_tokens").get<int>();
  return completion;
}

}  // namespace

ControlledProvider::ControlledProvider(std::shared_ptr<Provider> provider,
                                       std::shared_ptr<ProviderDispatchReceiptStore> receipts,
                                       std::string provider_binding_identity)
    : provider_(std::move(provider)), receipts_(std::move(receipts)), outcomes_(nullptr),
      identity_(std::move(provider_binding_identity)) {
  if (!provider_) throw std::invalid_argument("controlled provider: a provider is required");
  if (!receipts_) throw std::invalid_argument("controlled provider: a dispatch receipt store is required");
  if (identity_.empty()) throw std::invalid_argument("controlled provider: provider_binding_identity must not be empty");
  // outcomes_ is not owned separately: it points into the object receipts_ shares and lives as
  // long as that object.
  outcomes_ = dynamic_cast<ProviderDispatchOutcomeStore*>(receipts_.get());
  if (!outcomes_) throw std::invalid_argument("controlled provider: the receipt store cannot keep outcomes");
}

ChatCompletion ControlledProvider::dispatch(std::string dispatch_id, const ContextAssemblyReceipt& assembly,
                                            CompletionRequest request) {
  // The linked token is put into the request before the request is moved, so the provider sees a
  // token that follows the caller's.
  LinkedCancelToken stop = LinkedCancelToken::watched(request.params().cancel_token);
  request.params().cancel_token = stop.token();
  asio::io_context context;
  // Chunks are relayed through this local context's executor, because the whole dispatch runs
  // inside that context.
  auto sink = DispatchChunkSink::relayed(request.on_chunk(), context.get_executor());
  auto result = asio::co_spawn(context, dispatch_with(std::move(dispatch_id), assembly, std::move(request), sink),
                               asio::use_future);
  // Runs the local context until the spawned dispatch finishes; result.get() then returns the
  // completion or rethrows what the coroutine threw.
  run_watched(context);
  return result.get();
}

asio::awaitable<ChatCompletion> ControlledProvider::dispatch_async(std::string dispatch_id,
                                                                   const ContextAssemblyReceipt& assembly,
                                                                   CompletionRequest request) {
  // Unlike dispatch, no local io_context is run here; the coroutine runs wherever the caller
  // awaits it.
  auto sink = DispatchChunkSink::direct(request.on_chunk());
  asio::awaitable<ChatCompletion> dispatched = dispatch_with(std::move(dispatch_id), assembly, std::move(request), sink);
  co_return co_await std::move(dispatched);
}

asio::awaitable<ChatCompletion> ControlledProvider::dispatch_turn(std::string dispatch_id, RuntimeTurn turn) {
  auto sink = DispatchChunkSink::direct(turn.request.on_chunk());
  // The digest refers into turn.receipt. turn lives in this coroutine's frame, so the reference
  // stays valid across the co_await below, and passing it spares dispatch_with from recomputing
  // the digest.
  const std::string& digest = turn.receipt.normalized_request_digest();
  asio::awaitable<ChatCompletion> dispatched =
      dispatch_with(std::move(dispatch_id), turn.receipt, std::move(turn.request), sink, &digest);
  co_return co_await std::move(dispatched);
}

asio::awaitable<ChatCompletion> ControlledProvider::dispatch_with(std::string dispatch_id,
                                                                  const ContextAssemblyReceipt& assembly,
                                                                  CompletionRequest request,
                                                                  std::shared_ptr<DispatchChunkSink> sink,
                                                                  const std::string* known_digest) {
  if (dispatch_id.empty()) throw std::invalid_argument("controlled dispatch: dispatch_id must not be empty");
  const CompletionParams& params = request.params();
  // With no known digest, the params are turned into request JSON and digested. A request changed
  // after assembly gives a different digest and is refused before anything is persisted.
  const std::string digest = known_digest ? *known_digest : completion_request_digest(completion_request_json(params));
  if (digest != assembly.normalized_request_digest()) {
    throw std::invalid_argument("controlled dispatch: the request is not the one assembly receipt " + assembly.id() +
                                " recorded (its digest is " + digest + ")");
  }

  // The receipt is persisted before the provider is called, so a call interrupted at any later
  // point still leaves an admitted dispatch behind.
  const ProviderDispatchReceipt receipt = admission(dispatch_id, assembly, request, digest);
  switch (receipts_->persist(dispatch_id, receipt)) {
    case ProviderDispatchReceiptPutResult::Stored:
      break;
    case ProviderDispatchReceiptPutResult::AlreadyPresent:
      // An identical receipt is already present, so the dispatch is answered from its settled
      // outcome instead of being sent again.
      co_return answer_again(receipt, request, *sink);
    case ProviderDispatchReceiptPutResult::Conflict:
      // refuse_other_receipt always throws, so a Conflict never reaches the provider call.
      refuse_other_receipt(dispatch_id);
  }

  ChatCompletion completion;
  std::exception_ptr failure;
  // The failure is held instead of propagated, so the sink is finished and the outcome settled
  // before the exception leaves.
  try {
    // A non-streaming request passes an empty callback, so no chunk goes through the sink.
    ChunkCallback on_chunk = request.streaming() ? sink->callback() : ChunkCallback{};
    asio::awaitable<ChatCompletion> call = provider_->invoke(params, std::move(on_chunk));
    completion = co_await std::move(call);
  } catch (...) {
    failure = std::current_exception();
  }
  sink->finish();
  // A failing chunk callback takes precedence over the provider's own result and is settled as
  // ReconciliationRequired, since the provider was already called.
  if (std::exception_ptr chunk_failure = sink->failure()) {
    settle_failure(receipt, ProviderDispatchState::ReconciliationRequired, chunk_failure);
    std::rethrow_exception(chunk_failure);
  }
  if (failure) {
    // Example: a call that streamed some chunks, or was cancelled, may have been billed and needs
    // reconciliation; a call that failed before any chunk and without cancellation is settled as
    // Failed.
    const bool maybe_billed = sink->began() || stopped(params, failure);
    settle_failure(receipt, maybe_billed ? ProviderDispatchState::ReconciliationRequired : ProviderDispatchState::Failed,
                   failure);
    std::rethrow_exception(failure);
  }

  const json response = completion_response_json(completion);
  const ProviderDispatchOutcomeReceipt outcome =
      make_outcome(receipt, ProviderDispatchState::Succeeded, completion_response_digest(response), std::string());
  // The canonical response is stored with the outcome, which is what settled_completion later
  // replays.
  const ProviderDispatchOutcomePutResult put =
      outcomes_->settle_with_response(dispatch_id, outcome, canonical_json(response));
  // On Conflict or MissingDispatch the caller gets an error, not the completion, even though the
  // provider answered.
  if (!settled(put)) {
    throw std::runtime_error("dispatch " + shown_text(dispatch_id) + " could not be settled (" + put_result_name(put) +
                             "); its completion is withheld");
  }
  co_return completion;
}

ProviderDispatchReceipt ControlledProvider::admission(std::string dispatch_id, const ContextAssemblyReceipt& assembly,
                                                      const CompletionRequest& request,
                                                      const std::string& digest) const {
  // The receipt is built only from the controller's identity, the assembly and the request. This
  // lets admitted and answer_admitted rebuild for a turn the receipt that dispatch_with persisted.
  ProviderDispatchReceiptData data;
  data.dispatch_id = std::move(dispatch_id);
  data.provider_binding_identity = identity_;
  data.assembly_receipt_id = assembly.id();
  data.normalized_request_digest = digest;
  data.model = request.params().model;
  data.stream = request.streaming();
  return ProviderDispatchReceipt::create(std::move(data));
}

void ControlledProvider::refuse_other_receipt(const std::string& dispatch_id) const {
  throw std::runtime_error("dispatch " + shown_text(dispatch_id) + " is already admitted with another receipt (state " +
                           std::string(to_string(receipts_->state(dispatch_id))) + ")");
}

bool ControlledProvider::admitted(const std::string& dispatch_id, const RuntimeTurn& turn) const {
  // Missing means the dispatch may be sent; AdmittedPending and the settled states mean it already
  // has a receipt to answer from.
  switch (receipts_->state(dispatch_id)) {
    case ProviderDispatchState::Missing:
      return false;
    case ProviderDispatchState::AdmittedPending:
      return true;
    case ProviderDispatchState::Unavailable:
      break;  // no outcome, and the store cannot tell more: persisting the receipt does
    default:
      return true;  // settled since: answer_admitted reads the outcome
  }
  const ProviderDispatchReceipt receipt =
      admission(dispatch_id, turn.receipt, turn.request, turn.receipt.normalized_request_digest());
  // Persisting doubles as the query. Stored shows that the store lacked the receipt, and the
  // receipt is then settled as not sent at once, so nothing is later sent under it.
  switch (receipts_->persist(dispatch_id, receipt)) {
    case ProviderDispatchReceiptPutResult::Stored:
      settle_not_sent(receipt);
      return false;
    case ProviderDispatchReceiptPutResult::AlreadyPresent: {
      const auto outcome = checked_outcome(*outcomes_, dispatch_id, receipt.id());
      // A receipt that carries only the not-sent marker counts as not admitted, the same answer
      // the Stored case gives.
      return !(outcome && outcome->state() == ProviderDispatchState::Failed && outcome->error() == kNotSentCheckError);
    }
    case ProviderDispatchReceiptPutResult::Conflict:
      return true;
  }
  return true;
}

ChatCompletion ControlledProvider::answer_admitted(const std::string& dispatch_id, const RuntimeTurn& turn) const {
  const ProviderDispatchReceipt receipt =
      admission(dispatch_id, turn.receipt, turn.request, turn.receipt.normalized_request_digest());
  // As in admitted, the persist result tells which case holds.
  switch (receipts_->persist(dispatch_id, receipt)) {
    case ProviderDispatchReceiptPutResult::AlreadyPresent: {
      auto sink = DispatchChunkSink::direct(turn.request.on_chunk());
      return answer_again(receipt, turn.request, *sink);
    }
    case ProviderDispatchReceiptPutResult::Conflict:
      // refuse_other_receipt throws, so this case does not run on into Stored.
      refuse_other_receipt(dispatch_id);
    case ProviderDispatchReceiptPutResult::Stored:
      break;
  }
  // The store no longer held the receipt it had admitted: nothing is sent under it.
  settle_not_sent(receipt);
  throw std::runtime_error("dispatch " + shown_text(dispatch_id) +
                           " was admitted, but its receipt store no longer holds its receipt; nothing was sent");
}

ChatCompletion ControlledProvider::answer_again(const ProviderDispatchReceipt& receipt,
                                                const CompletionRequest& request, DispatchChunkSink& sink) const {
  const std::string& dispatch_id = receipt.dispatch_id();
  // No outcome means the earlier call never settled. It is refused rather than sent again, since
  // it may have reached the provider.
  auto outcome = checked_outcome(*outcomes_, dispatch_id, receipt.id());
  if (!outcome) {
    throw std::runtime_error("dispatch " + shown_text(dispatch_id) + " (receipt " + receipt.id() +
                             ") was admitted and is unsettled; settle it before retrying");
  }
  // Failed and ReconciliationRequired outcomes are reported, not retried.
  if (outcome->state() != ProviderDispatchState::Succeeded) {
    throw std::runtime_error("dispatch " + shown_text(dispatch_id) + " is already settled as " +
                             std::string(to_string(outcome->state())));
  }
  ChatCompletion completion = settled_completion(*outcome);
  // A streaming caller gets the replayed content as a single chunk, and no chunk when the content
  // is empty.
  if (request.streaming() && !completion.message.content.empty()) sink.callback()(completion.message.content);
  sink.finish();
  if (std::exception_ptr chunk_failure = sink.failure()) std::rethrow_exception(chunk_failure);
  return completion;
}

ChatCompletion ControlledProvider::settled_completion(const ProviderDispatchOutcomeReceipt& outcome) const {
  const std::string& dispatch_id = outcome.dispatch_id();
  // The outcome holds only the response's digest; the response text itself is read back from the
  // store.
  std::optional<std::string> kept = outcomes_->settled_response(dispatch_id);
  if (!kept) {
    throw std::runtime_error("dispatch " + shown_text(dispatch_id) +
                             " is settled as Succeeded, but its receipt store kept no response to replay");
  }
  try {
    const json response = parse_json(*kept);
    // Only a kept response whose digest matches the outcome is turned into a completion.
    if (completion_response_digest(response) == outcome.response_digest()) return completion_from_response(response);
  } catch (const std::exception&) {
    // Unreadable: refused below like a response that does not match.
  }
  throw std::runtime_error("the kept response of dispatch " + shown_text(dispatch_id) +
                           " does not match its recorded response digest; it is not replayed");
}

void ControlledProvider::settle_not_sent(const ProviderDispatchReceipt& receipt) const noexcept {
  try {
    // A Failed outcome with kNotSentCheckError is the marker admitted looks for when it treats the
    // dispatch as never sent.
    outcomes_->settle(receipt.dispatch_id(),
                      make_outcome(receipt, ProviderDispatchState::Failed, std::string(), kNotSentCheckError));
  } catch (...) {
    // Left admitted: a later check finds it unsettled and refuses the turn until it is settled.
  }
}

void ControlledProvider::settle_failure(const ProviderDispatchReceipt& receipt, ProviderDispatchState state,
                                        const std::exception_ptr& failure) const noexcept {
  try {
    outcomes_->settle(receipt.dispatch_id(),
                      make_outcome(receipt, state, std::string(), dispatch_error::outcome_error(failure, kMaxDispatchErrorBytes)));
  } catch (...) {
    // The dispatch stays admitted and unsettled: the next attempt reports it for reconciliation.
  }
}

}  // namespace quillmar
