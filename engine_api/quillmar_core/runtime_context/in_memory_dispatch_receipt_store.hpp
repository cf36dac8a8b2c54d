/*
 * Keeps the dispatch journal in a map from dispatch id to one entry holding the receipt, its
 * outcome and any kept response, all read and written under one fork-safe mutex, so nothing
 * survives the process.
 */
#pragma once
// A dispatch journal kept in process memory, behind one mutex. Not durable.
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "quillmar_core/runtime_context/dispatch_receipt_store.hpp"
#include "quillmar_core/fork_gate.hpp"

namespace quillmar {

class InMemoryProviderDispatchReceiptStore : public ProviderDispatchReceiptStore, public ProviderDispatchOutcomeStore {
 public:
  InMemoryProviderDispatchReceiptStore() = default;

  using ProviderDispatchReceiptStore::persist;
  // Declaring only this override would hide the keyed persist(key, receipt) overload; the
  // using-declaration above keeps it callable on this class.
  ProviderDispatchReceiptPutResult persist(const ProviderDispatchReceipt& receipt) override;
  ProviderDispatchState state(std::string_view dispatch_id, std::string_view receipt_id) const override;
  ProviderDispatchState state(std::string_view dispatch_id) const override;

  ProviderDispatchOutcomePutResult settle(std::string_view key, const ProviderDispatchOutcomeReceipt& outcome) override;
  std::optional<ProviderDispatchOutcomeReceipt> outcome(std::string_view dispatch_id,
                                                        std::string_view receipt_id) const override;
  ProviderDispatchOutcomePutResult settle_with_response(std::string_view key, const ProviderDispatchOutcomeReceipt& outcome,
                                                        std::string_view response) override;
  std::optional<std::string> settled_response(std::string_view dispatch_id) const override;

 private:
  // An entry exists only once a receipt is held, since receipt is not optional; outcome stays
  // empty while the dispatch is admitted and unsettled.
  struct Dispatch {
    ProviderDispatchReceipt receipt;
    std::optional<ProviderDispatchOutcomeReceipt> outcome;
    std::optional<std::string> response;
  };

  ProviderDispatchOutcomePutResult settle_keeping(std::string_view key, const ProviderDispatchOutcomeReceipt& outcome,
                                                  std::optional<std::string> response);

  mutable ForkSafeMutex mutex_;
  // The transparent comparator lets lookups by std::string_view find entries without building a
  // std::string key.
  std::map<std::string, Dispatch, std::less<>> dispatches_;
};

}  // namespace quillmar
