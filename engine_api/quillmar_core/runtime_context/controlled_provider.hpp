#pragma once
// A provider under receipt control: every call is admitted in a dispatch-receipt store before the
// provider is called and settled with an outcome receipt afterwards, so a dispatch is sent at most
// once and a settled one can be replayed instead of being sent (and billed) again.
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "quillmar_core/provider.hpp"
#include "quillmar_core/runtime_context/assembly_receipt.hpp"
#include "quillmar_core/runtime_context/completion_request.hpp"
#include "quillmar_core/runtime_context/dispatch_receipt_store.hpp"
#include "quillmar_core/runtime_context/turn_assembler.hpp"

namespace quillmar {

class DispatchChunkSink;

// Provider errors kept in outcome receipts are cut to this many bytes.
inline constexpr std::size_t kMaxDispatchErrorBytes = 1024;

class ControlledProvider {
 public:
  // std::invalid_argument for an empty provider, store or identity, or a store that cannot keep
  // outcomes (one that is not also a ProviderDispatchOutcomeStore).
  ControlledProvider(std::shared_ptr<Provider> provider, std::shared_ptr<ProviderDispatchReceiptStore> receipts,
                     std::string provider_binding_identity);

  // Sends the assembled request under `dispatch_id`:
  // - std::invalid_argument for an empty id, or a request that is not the one `assembly` recorded;
  // - the dispatch receipt is persisted first. A receipt of another request under the id is a
  //   std::runtime_error; the same receipt again never calls the provider: a dispatch settled as
  //   Succeeded with its response kept answers with that response (checked against the recorded
  //   digest; delivered as one chunk when streaming), anything else is a std::runtime_error;
  // - success settles Succeeded with the response (a settle that fails withholds the completion);
  //   a failure before any output settles Failed (the error, redacted and cut to
  //   kMaxDispatchErrorBytes) and is rethrown unchanged; a failure after output began (a broken
  //   stream, a chunk callback that threw) or a cancelled call settles ReconciliationRequired, since
  //   the provider may have billed it, and is rethrown.
  // Runs on the calling thread, provider included; chunks the provider delivers on other threads
  // are handed to the callback on the calling thread, in order, before dispatch returns.
  ChatCompletion dispatch(std::string dispatch_id, const ContextAssemblyReceipt& assembly, CompletionRequest request);

  // The same on the awaiting coroutine's executor; chunks reach the callback on whatever thread the
  // provider delivers them.
  asio::awaitable<ChatCompletion> dispatch_async(std::string dispatch_id, const ContextAssemblyReceipt& assembly,
                                                 CompletionRequest request);
  // dispatch_async of a request its caller assembled itself: `turn.request` is known to be the one
  // `turn.receipt` recorded, so its digest is not computed again.
  asio::awaitable<ChatCompletion> dispatch_turn(std::string dispatch_id, RuntimeTurn turn);

  // The response of a dispatch settled as Succeeded, read back and checked against its recorded
  // digest: std::runtime_error when the store kept none or it does not match.
  ChatCompletion settled_completion(const ProviderDispatchOutcomeReceipt& outcome) const;

  const ProviderDispatchOutcomeStore& outcomes() const noexcept { return *outcomes_; }
  const std::string& provider_binding_identity() const noexcept { return identity_; }
  const Provider& provider() const noexcept { return *provider_; }

 private:
  // `digest`: the request's, when the caller knows it; else computed and checked against `assembly`.
  asio::awaitable<ChatCompletion> dispatch_with(std::string dispatch_id, const ContextAssemblyReceipt& assembly,
                                                CompletionRequest request, std::shared_ptr<DispatchChunkSink> sink,
                                                const std::string* digest = nullptr);
  ChatCompletion answer_again(const ProviderDispatchReceipt& receipt, const CompletionRequest& request,
                              DispatchChunkSink& sink) const;
  // Settles a failed dispatch; a store that cannot take the outcome leaves it admitted and
  // unsettled, which the next attempt reports.
  void settle_failure(const ProviderDispatchReceipt& receipt, ProviderDispatchState state,
                      const std::exception_ptr& failure) const noexcept;

  std::shared_ptr<Provider> provider_;
  std::shared_ptr<ProviderDispatchReceiptStore> receipts_;
  ProviderDispatchOutcomeStore* outcomes_;  // receipts_, as its outcome side
  std::string identity_;
};

}  // namespace quillmar
