#pragma once
// Stores of the dispatch journal. A dispatch is keyed by its dispatch id; it has at most one
// receipt and at most one outcome.
#include <optional>
#include <string>
#include <string_view>

#include "quillmar_core/runtime_context/dispatch_receipt.hpp"

namespace quillmar {

class ProviderDispatchReceiptStore {
 public:
  virtual ~ProviderDispatchReceiptStore() = default;

  // Conflict unless `key` is the receipt's dispatch id; otherwise persist(receipt).
  virtual ProviderDispatchReceiptPutResult persist(std::string_view key, const ProviderDispatchReceipt& receipt);
  // Stored; AlreadyPresent for the same receipt; Conflict for another receipt of the dispatch.
  virtual ProviderDispatchReceiptPutResult persist(const ProviderDispatchReceipt& receipt) = 0;
  // The dispatch's state; Missing too when `receipt_id` is not empty and names another receipt.
  // This body serves stores that only answer outcome(): the state of the outcome found, else
  // Unavailable (such a store cannot tell a missing dispatch from a pending one).
  virtual ProviderDispatchState state(std::string_view dispatch_id, std::string_view receipt_id) const;
  virtual ProviderDispatchState state(std::string_view dispatch_id) const;
};

class ProviderDispatchOutcomeStore {
 public:
  virtual ~ProviderDispatchOutcomeStore() = default;

  // Conflict when `key` is not the outcome's dispatch id or the outcome names another receipt;
  // MissingDispatch without a receipt; Stored for the first outcome; AlreadyPresent for the same
  // one. A ReconciliationRequired outcome may be replaced once by Succeeded or Failed; any other
  // change is a Conflict.
  virtual ProviderDispatchOutcomePutResult settle(std::string_view key, const ProviderDispatchOutcomeReceipt& outcome) = 0;
  // The dispatch's outcome, when it settles the receipt `receipt_id` ("" for any receipt).
  virtual std::optional<ProviderDispatchOutcomeReceipt> outcome(std::string_view dispatch_id,
                                                                std::string_view receipt_id) const = 0;

  // settle() that also keeps `response` (the canonical text the outcome's response digest names)
  // in the same transaction, for replaying a settled dispatch. Stores that keep no responses
  // just settle.
  virtual ProviderDispatchOutcomePutResult settle_with_response(std::string_view key,
                                                                const ProviderDispatchOutcomeReceipt& outcome,
                                                                std::string_view response);
  // The response kept with the dispatch's outcome, if any.
  virtual std::optional<std::string> settled_response(std::string_view dispatch_id) const;
};

// A dispatch journal that survives the process.
class DurableProviderDispatchReceiptStore : public ProviderDispatchReceiptStore, public ProviderDispatchOutcomeStore {
 public:
  DurableProviderDispatchReceiptStore() = default;
  // Whether this journal ends with the store after all (an in-memory database file).
  virtual bool ephemeral() const noexcept { return false; }
};

// outcome() of a store the engine does not implement itself, checked: an outcome of another
// dispatch, or of another receipt when `receipt_id` is given, is a std::runtime_error.
std::optional<ProviderDispatchOutcomeReceipt> checked_outcome(const ProviderDispatchOutcomeStore& store,
                                                              std::string_view dispatch_id,
                                                              std::string_view receipt_id);

}  // namespace quillmar
