/*
 * Keeps each dispatch's receipt, outcome and optional settled response text in one map keyed by
 * dispatch id, behind a single mutex. Every method looks up the entry under the lock and hands
 * pointers to what is held to dispatch_store_rules. It writes only when the rule says so, so each
 * verdict and its write happen together. A dispatch must be persisted before it can be settled.
 * Settling with or without a response goes through settle_keeping.
 */
#include "quillmar_core/runtime_context/in_memory_dispatch_receipt_store.hpp"

#include "quillmar_core/runtime_context/dispatch_store_rules.hpp"

namespace quillmar {

namespace rules = dispatch_store_rules;

ProviderDispatchReceiptPutResult InMemoryProviderDispatchReceiptStore::persist(const ProviderDispatchReceipt& receipt) {
  std::lock_guard lock(mutex_);
  auto it = dispatches_.find(receipt.dispatch_id());
  auto result = rules::decide_persist(receipt, it == dispatches_.end() ? nullptr : &it->second.receipt.id());
  // A new entry starts with no outcome and no response.
  if (result == ProviderDispatchReceiptPutResult::Stored) dispatches_.emplace(receipt.dispatch_id(), Dispatch{receipt, {}, {}});
  return result;
}

ProviderDispatchState InMemoryProviderDispatchReceiptStore::state(std::string_view dispatch_id,
                                                                  std::string_view receipt_id) const {
  std::lock_guard lock(mutex_);
  auto it = dispatches_.find(dispatch_id);
  // An unknown dispatch still goes through dispatch_state, so the Missing verdict comes from the
  // same rule as every other state.
  if (it == dispatches_.end()) return rules::dispatch_state(nullptr, nullptr, receipt_id);
  const auto& outcome = it->second.outcome;
  return rules::dispatch_state(&it->second.receipt.id(), outcome ? &*outcome : nullptr, receipt_id);
}

ProviderDispatchState InMemoryProviderDispatchReceiptStore::state(std::string_view dispatch_id) const {
  return state(dispatch_id, std::string_view());
}

ProviderDispatchOutcomePutResult InMemoryProviderDispatchReceiptStore::settle(
    std::string_view key, const ProviderDispatchOutcomeReceipt& outcome) {
  // Plain settle stores no response, so replacing a ReconciliationRequired outcome this way also
  // clears any response kept with it.
  return settle_keeping(key, outcome, std::nullopt);
}

ProviderDispatchOutcomePutResult InMemoryProviderDispatchReceiptStore::settle_with_response(
    std::string_view key, const ProviderDispatchOutcomeReceipt& outcome, std::string_view response) {
  return settle_keeping(key, outcome, std::string(response));
}

ProviderDispatchOutcomePutResult InMemoryProviderDispatchReceiptStore::settle_keeping(
    std::string_view key, const ProviderDispatchOutcomeReceipt& outcome, std::optional<std::string> response) {
  std::lock_guard lock(mutex_);
  // The entry is found by the outcome's own dispatch id; decide_settle then refuses a key that
  // differs from it.
  auto it = dispatches_.find(outcome.dispatch_id());
  Dispatch* dispatch = it == dispatches_.end() ? nullptr : &it->second;
  auto decision = rules::decide_settle(key, outcome, dispatch ? &dispatch->receipt.id() : nullptr,
                                       dispatch && dispatch->outcome ? &*dispatch->outcome : nullptr);
  // write is only set after decide_settle has seen a receipt, because it returns MissingDispatch
  // when there is none. dispatch is therefore non-null here.
  if (decision.write) {
    dispatch->outcome = outcome;
    // Outcome and response are replaced together, so a kept response always belongs to the current
    // outcome.
    dispatch->response = std::move(response);
  }
  return decision.result;
}

std::optional<ProviderDispatchOutcomeReceipt> InMemoryProviderDispatchReceiptStore::outcome(
    std::string_view dispatch_id, std::string_view receipt_id) const {
  std::lock_guard lock(mutex_);
  auto it = dispatches_.find(dispatch_id);
  // A receipt filter that does not match the held outcome reads the same as no outcome.
  if (it == dispatches_.end() || !it->second.outcome || !rules::outcome_matches(*it->second.outcome, receipt_id)) {
    return std::nullopt;
  }
  return it->second.outcome;
}

std::optional<std::string> InMemoryProviderDispatchReceiptStore::settled_response(std::string_view dispatch_id) const {
  std::lock_guard lock(mutex_);
  auto it = dispatches_.find(dispatch_id);
  if (it == dispatches_.end()) return std::nullopt;
  // An entry that has not been settled, or was settled without a response, yields nullopt.
  return it->second.response;
}

}  // namespace quillmar
