/*
 * Keeps in SQLite the receipt and the settled outcome held for each dispatch id, in the tables
 * quillmar_rc_dispatches and quillmar_rc_outcomes. Reads and writes of receipts and outcomes go
 * through read_dispatch, which loads both rows and passes them through the shared
 * dispatch_store_rules checks. The rules then decide what a write does and what it returns; this
 * file only runs the SQL. Each write does its read, its decision and its insert under mutex_ and
 * inside one write_transaction, so the decision is made on the same rows the write then changes.
 */
#include "quillmar_sqlite/sqlite_dispatch_receipt_store.hpp"

#include "quillmar_core/canonical.hpp"
#include "quillmar_core/errors.hpp"
#include "quillmar_core/runtime_context/dispatch_store_rules.hpp"
#include "quillmar_sqlite/sqlite_database.hpp"
#include "runtime_context_schema.hpp"

namespace quillmar {

namespace rules = dispatch_store_rules;

namespace {

// Passed to every rules call, so their errors name this store.
constexpr std::string_view kStoreName = "SQLite dispatch-receipt store";

// What the journal holds for one dispatch, each row checked against its key and the outcome
// against the receipt it settles.
struct HeldDispatch {
  std::optional<std::string> receipt_id;
  std::optional<ProviderDispatchOutcomeReceipt> outcome;
};

// Either member stays empty when its table has no row for the id, and the pair is returned only
// after require_pair has seen both together.
HeldDispatch read_dispatch(sqlite::Database& db, std::string_view dispatch_id) {
  HeldDispatch held;
  {
    auto query = db.prepare("SELECT receipt_id, canonical FROM quillmar_rc_dispatches WHERE dispatch_id = ?1");
    query->bind(1, dispatch_id);
    if (query->step()) {
      held.receipt_id = query->column_text(0);
      // The return value is discarded: the call is made only for its check of the stored row.
      rules::stored_receipt(kStoreName, dispatch_id, *held.receipt_id, query->column_text(1));
    }
  }
  auto query = db.prepare(
      "SELECT outcome_id, dispatch_receipt_id, state, canonical FROM quillmar_rc_outcomes WHERE dispatch_id = ?1");
  query->bind(1, dispatch_id);
  if (query->step()) {
    const std::string outcome_id = query->column_text(0), receipt_id = query->column_text(1),
                      state = query->column_text(2);
    held.outcome = rules::stored_outcome(kStoreName, dispatch_id, {outcome_id, receipt_id, state}, query->column_text(3));
  }
  rules::require_pair(kStoreName, dispatch_id, held.receipt_id ? &*held.receipt_id : nullptr,
                      held.outcome ? &*held.outcome : nullptr);
  return held;
}

}  // namespace

SQLiteProviderDispatchReceiptStore::SQLiteProviderDispatchReceiptStore(std::string database_path)
    : db_(sqlite::open_runtime_context_database(database_path)) {}

SQLiteProviderDispatchReceiptStore::~SQLiteProviderDispatchReceiptStore() = default;

bool SQLiteProviderDispatchReceiptStore::ephemeral() const noexcept { return db_->ephemeral(); }

std::optional<ProviderDispatchOutcomeReceipt> SQLiteProviderDispatchReceiptStore::read_outcome(
    std::string_view dispatch_id) const {
  // Takes no lock of its own; outcome() calls it while already holding mutex_.
  return db_->read_transaction([&] { return read_dispatch(*db_, dispatch_id).outcome; });
}

ProviderDispatchReceiptPutResult SQLiteProviderDispatchReceiptStore::persist(const ProviderDispatchReceipt& receipt) {
  std::lock_guard lock(mutex_);
  return db_->write_transaction([&] {
    // Only the held receipt id matters here: decide_persist compares it with the new receipt, and
    // the row is inserted only on Stored.
    auto held = read_dispatch(*db_, receipt.dispatch_id()).receipt_id;
    auto result = rules::decide_persist(receipt, held ? &*held : nullptr);
    if (result == ProviderDispatchReceiptPutResult::Stored) {
      auto insert = db_->prepare(
          "INSERT INTO quillmar_rc_dispatches (dispatch_id, receipt_id, canonical, created_ms) VALUES (?1, ?2, ?3, ?4)");
      insert->bind(1, receipt.dispatch_id()).bind(2, receipt.id()).bind(3, receipt.canonical_text()).bind(4, now_ms());
      insert->run();
    }
    return result;
  });
}

ProviderDispatchState SQLiteProviderDispatchReceiptStore::state(std::string_view dispatch_id,
                                                                std::string_view receipt_id) const {
  // Any failure, whether from the database or from a row the rules reject inside read_dispatch, is
  // turned into Unavailable instead of being thrown.
  try {
    std::lock_guard lock(mutex_);
    return db_->read_transaction([&] {
      const HeldDispatch held = read_dispatch(*db_, dispatch_id);
      return rules::dispatch_state(held.receipt_id ? &*held.receipt_id : nullptr,
                                   held.outcome ? &*held.outcome : nullptr, receipt_id);
    });
  } catch (...) {
    return ProviderDispatchState::Unavailable;
  }
}

ProviderDispatchState SQLiteProviderDispatchReceiptStore::state(std::string_view dispatch_id) const {
  // An empty receipt_id is handed to dispatch_state, and how it is read is left to the rules.
  return state(dispatch_id, std::string_view());
}

ProviderDispatchOutcomePutResult SQLiteProviderDispatchReceiptStore::settle(std::string_view key,
                                                                            const ProviderDispatchOutcomeReceipt& outcome) {
  return settle_keeping(key, outcome, std::nullopt);
}

ProviderDispatchOutcomePutResult SQLiteProviderDispatchReceiptStore::settle_with_response(
    std::string_view key, const ProviderDispatchOutcomeReceipt& outcome, std::string_view response) {
  return settle_keeping(key, outcome, response);
}

// Shared by settle and settle_with_response: the key and both held rows go to decide_settle, which
// says whether to write and which result to return, all inside one write_transaction.
ProviderDispatchOutcomePutResult SQLiteProviderDispatchReceiptStore::settle_keeping(
    std::string_view key, const ProviderDispatchOutcomeReceipt& outcome, const std::optional<std::string_view>& response) {
  std::lock_guard lock(mutex_);
  return db_->write_transaction([&] {
    const std::string& dispatch_id = outcome.dispatch_id();
    const HeldDispatch held = read_dispatch(*db_, dispatch_id);
    auto decision = rules::decide_settle(key, outcome, held.receipt_id ? &*held.receipt_id : nullptr,
                                         held.outcome ? &*held.outcome : nullptr);
    if (decision.write) {
      // The upsert replaces every column of an existing outcome row, response included, so a
      // settle without a response writes NULL over a response stored earlier.
      auto upsert = db_->prepare(
          "INSERT INTO quillmar_rc_outcomes "
          "(dispatch_id, outcome_id, dispatch_receipt_id, state, canonical, response, settled_ms) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (dispatch_id) DO UPDATE SET "
          "outcome_id = excluded.outcome_id, dispatch_receipt_id = excluded.dispatch_receipt_id, "
          "state = excluded.state, canonical = excluded.canonical, response = excluded.response, "
          "settled_ms = excluded.settled_ms");
      upsert->bind(1, dispatch_id).bind(2, outcome.id()).bind(3, outcome.dispatch_receipt_id());
      upsert->bind(4, to_string(outcome.state())).bind(5, outcome.canonical_text()).bind(7, now_ms());
      // NULL, not empty text, marks an absent response: settled_response returns nullopt for NULL
      // but an empty string for an empty stored response.
      if (response) {
        upsert->bind(6, *response);
      } else {
        upsert->bind_null(6);
      }
      upsert->run();
    }
    return decision.result;
  });
}

std::optional<ProviderDispatchOutcomeReceipt> SQLiteProviderDispatchReceiptStore::outcome(
    std::string_view dispatch_id, std::string_view receipt_id) const {
  std::lock_guard lock(mutex_);
  auto found = read_outcome(dispatch_id);
  if (!found || !rules::outcome_matches(*found, receipt_id)) return std::nullopt;
  return found;
}

std::optional<std::string> SQLiteProviderDispatchReceiptStore::settled_response(std::string_view dispatch_id) const {
  std::lock_guard lock(mutex_);
  // Read directly, outside read_transaction and read_dispatch, so the response is returned without
  // the rules checking its row.
  auto query = db_->prepare("SELECT response FROM quillmar_rc_outcomes WHERE dispatch_id = ?1");
  query->bind(1, dispatch_id);
  if (!query->step() || query->column_is_null(0)) return std::nullopt;
  return query->column_text(0);
}

}  // namespace quillmar
