#pragma once
// A durable dispatch journal in one SQLite file (tables quillmar_rc_dispatches and
// quillmar_rc_outcomes), sharing the file rules of SQLiteContextStore.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "quillmar_core/runtime_context/dispatch_receipt_store.hpp"

namespace quillmar {

namespace sqlite {
class Database;
}

// Commits are synced (synchronous=FULL): a receipt reported Stored survives a crash or power loss.
// state() answers Unavailable when the database cannot be read; the other operations throw.
class SQLiteProviderDispatchReceiptStore : public DurableProviderDispatchReceiptStore {
 public:
  explicit SQLiteProviderDispatchReceiptStore(std::string database_path);
  ~SQLiteProviderDispatchReceiptStore() override;

  using ProviderDispatchReceiptStore::persist;
  ProviderDispatchReceiptPutResult persist(const ProviderDispatchReceipt& receipt) override;
  ProviderDispatchState state(std::string_view dispatch_id, std::string_view receipt_id) const override;
  ProviderDispatchState state(std::string_view dispatch_id) const override;

  ProviderDispatchOutcomePutResult settle(std::string_view key, const ProviderDispatchOutcomeReceipt& outcome) override;
  std::optional<ProviderDispatchOutcomeReceipt> outcome(std::string_view dispatch_id,
                                                        std::string_view receipt_id) const override;
  ProviderDispatchOutcomePutResult settle_with_response(std::string_view key, const ProviderDispatchOutcomeReceipt& outcome,
                                                        std::string_view response) override;
  std::optional<std::string> settled_response(std::string_view dispatch_id) const override;

  // Whether the database lives only as long as this store (":memory:" or "").
  bool ephemeral() const noexcept override;

 private:
  ProviderDispatchOutcomePutResult settle_keeping(std::string_view key, const ProviderDispatchOutcomeReceipt& outcome,
                                                  const std::optional<std::string_view>& response);
  std::optional<ProviderDispatchOutcomeReceipt> read_outcome(std::string_view dispatch_id) const;

  mutable std::mutex mutex_;
  std::unique_ptr<sqlite::Database> db_;
};

}  // namespace quillmar
