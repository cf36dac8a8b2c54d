#pragma once
// The rules of the dispatch journal, shared by the in-memory and database stores.
#include <optional>
#include <string>
#include <string_view>

#include "quillmar_core/runtime_context/dispatch_receipt_store.hpp"

namespace quillmar::dispatch_store_rules {

// persist() given the id of the receipt already held for the dispatch (null: none).
ProviderDispatchReceiptPutResult decide_persist(const ProviderDispatchReceipt& receipt, const std::string* held_receipt_id);

struct SettleDecision {
  ProviderDispatchOutcomePutResult result;
  bool write;  // store `outcome` in place of what is held
};

// settle() given the dispatch's receipt id (null: no receipt) and its current outcome (null: none).
SettleDecision decide_settle(std::string_view key, const ProviderDispatchOutcomeReceipt& outcome,
                             const std::string* receipt_id, const ProviderDispatchOutcomeReceipt* held);

// state() given what is held for the dispatch.
ProviderDispatchState dispatch_state(const std::string* receipt_id, const ProviderDispatchOutcomeReceipt* held,
                                     std::string_view wanted_receipt_id);

// Whether `outcome` answers outcome(dispatch_id, receipt_id).
bool outcome_matches(const ProviderDispatchOutcomeReceipt& outcome, std::string_view receipt_id);

// Receipts read back from a database, re-parsed and checked against their keys;
// std::runtime_error naming `what` when the stored text is damaged.
ProviderDispatchReceipt stored_receipt(std::string_view text, std::string_view dispatch_id, std::string_view receipt_id,
                                       std::string_view what);
ProviderDispatchOutcomeReceipt stored_outcome(std::string_view text, std::string_view dispatch_id,
                                              std::string_view outcome_id, std::string_view what);

}  // namespace quillmar::dispatch_store_rules
