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

// Receipts that `store` read back, re-parsed and checked against their keys and the columns kept
// beside them; std::runtime_error naming the store, the dispatch and what is wrong when the stored
// text is damaged.
ProviderDispatchReceipt stored_receipt(std::string_view store, std::string_view dispatch_id, std::string_view receipt_id,
                                       std::string_view text);
struct StoredOutcomeColumns {
  std::string_view outcome_id;
  std::string_view dispatch_receipt_id;
  std::string_view state;
};
ProviderDispatchOutcomeReceipt stored_outcome(std::string_view store, std::string_view dispatch_id,
                                              const StoredOutcomeColumns& columns, std::string_view text);

// An outcome is believed only beside the receipt it settles: what a store read back for a dispatch
// (its receipt's id, its outcome; null for none) is a pair, or std::runtime_error naming the store.
void require_pair(std::string_view store, std::string_view dispatch_id, const std::string* receipt_id,
                  const ProviderDispatchOutcomeReceipt* outcome);

}  // namespace quillmar::dispatch_store_rules
