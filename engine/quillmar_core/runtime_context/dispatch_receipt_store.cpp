/*
 * Supplies the default behaviour behind the receipt and outcome store interfaces. A keyed persist
 * refuses a key that differs from the receipt's dispatch id before it delegates. The base state
 * lookup only works when the same object also implements the outcome interface. The outcome-store
 * defaults drop any response text. checked_outcome wraps an outcome lookup and throws when the
 * store answers with a record of another dispatch or receipt. A returned outcome therefore always
 * carries the requested dispatch id and, when one was asked for, the requested receipt id.
 */
#include "quillmar_core/runtime_context/dispatch_receipt_store.hpp"

#include <stdexcept>

#include "quillmar_core/errors.hpp"
#include "quillmar_core/runtime_context/dispatch_store_rules.hpp"

namespace quillmar {

ProviderDispatchReceiptPutResult ProviderDispatchReceiptStore::persist(std::string_view key,
                                                                       const ProviderDispatchReceipt& receipt) {
  // A mismatched key is refused as Conflict before any storage is touched; only a matching key
  // reaches the single-argument persist.
  if (key != receipt.dispatch_id()) return ProviderDispatchReceiptPutResult::Conflict;
  return persist(receipt);
}

ProviderDispatchState ProviderDispatchReceiptStore::state(std::string_view dispatch_id,
                                                          std::string_view receipt_id) const {
  // State is derived from the settled outcome, so a store that is not also an outcome store cannot
  // answer and reports Unavailable.
  const auto* outcomes = dynamic_cast<const ProviderDispatchOutcomeStore*>(this);
  if (outcomes == nullptr) return ProviderDispatchState::Unavailable;
  try {
    auto found = checked_outcome(*outcomes, dispatch_id, receipt_id);
    // With no outcome recorded, this default cannot tell an admitted dispatch from an unknown one,
    // so both read as Unavailable.
    return found ? found->state() : ProviderDispatchState::Unavailable;
  } catch (...) {
    // Every exception from the lookup, including the mismatch thrown by checked_outcome, is folded
    // into Unavailable rather than propagated.
    return ProviderDispatchState::Unavailable;
  }
}

ProviderDispatchState ProviderDispatchReceiptStore::state(std::string_view dispatch_id) const {
  return state(dispatch_id, std::string_view());
}

ProviderDispatchOutcomePutResult ProviderDispatchOutcomeStore::settle_with_response(
    std::string_view key, const ProviderDispatchOutcomeReceipt& outcome, std::string_view) {
  // The response text is dropped here; the in-memory store overrides this to keep it.
  return settle(key, outcome);
}

std::optional<std::string> ProviderDispatchOutcomeStore::settled_response(std::string_view) const { return std::nullopt; }

std::optional<ProviderDispatchOutcomeReceipt> checked_outcome(const ProviderDispatchOutcomeStore& store,
                                                              std::string_view dispatch_id,
                                                              std::string_view receipt_id) {
  auto found = store.outcome(dispatch_id, receipt_id);
  // An empty receipt_id skips the receipt comparison because outcome_matches accepts any receipt,
  // but the dispatch id is always compared.
  if (found && (found->dispatch_id() != dispatch_id || !dispatch_store_rules::outcome_matches(*found, receipt_id))) {
    throw std::runtime_error("receipt store answered dispatch " + quote_text(dispatch_id) +
                             " with an outcome of another dispatch or receipt");
  }
  return found;
}

}  // namespace quillmar
