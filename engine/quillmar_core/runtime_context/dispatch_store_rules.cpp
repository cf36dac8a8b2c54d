/*
 * Holds the decision rules shared by dispatch-receipt stores. Each function takes what a store
 * already holds, as nullable pointers, plus the incoming record, and returns a verdict or a
 * derived state without touching storage. A store looks up its records, calls decide_persist or
 * decide_settle under its own lock, and writes only when the verdict allows it. The stored_* and
 * require_pair helpers re-check persisted text against its key columns. They report parse errors
 * and mismatches through graph::throw_damaged.
 */
#include "quillmar_core/runtime_context/dispatch_store_rules.hpp"

#include <stdexcept>

#include "quillmar_core/errors.hpp"
#include "quillmar_core/graph/checkpoint_checks.hpp"

namespace quillmar::dispatch_store_rules {
namespace {

std::string receipt_name(std::string_view dispatch_id) { return "receipt of dispatch " + quote_text(dispatch_id); }
std::string outcome_name(std::string_view dispatch_id) { return "outcome of dispatch " + quote_text(dispatch_id); }

// Only Succeeded and Failed count as final, so a ReconciliationRequired outcome is the only one
// that can later be replaced.
bool is_final(ProviderDispatchState state) {
  return state == ProviderDispatchState::Succeeded || state == ProviderDispatchState::Failed;
}

}  // namespace

ProviderDispatchReceiptPutResult decide_persist(const ProviderDispatchReceipt& receipt, const std::string* held_receipt_id) {
  // A null held id means nothing is stored for this dispatch yet.
  if (held_receipt_id == nullptr) return ProviderDispatchReceiptPutResult::Stored;
  // Re-persisting the same receipt id is an idempotent AlreadyPresent. A different receipt for an
  // already stored dispatch is a Conflict, so the first receipt persisted always stays.
  return *held_receipt_id == receipt.id() ? ProviderDispatchReceiptPutResult::AlreadyPresent
                                          : ProviderDispatchReceiptPutResult::Conflict;
}

SettleDecision decide_settle(std::string_view key, const ProviderDispatchOutcomeReceipt& outcome,
                             const std::string* receipt_id, const ProviderDispatchOutcomeReceipt* held) {
  using Result = ProviderDispatchOutcomePutResult;
  // The checks run in a fixed order: key against outcome, then whether the dispatch exists, then
  // whether the outcome settles that dispatch's receipt, then what is already held. Only Stored
  // verdicts set the write flag.
  if (key != outcome.dispatch_id()) return {Result::Conflict, false};
  if (receipt_id == nullptr) return {Result::MissingDispatch, false};
  if (*receipt_id != outcome.dispatch_receipt_id()) return {Result::Conflict, false};
  if (held == nullptr) return {Result::Stored, true};
  // A matching outcome id is treated as a replay without comparing the rest of the outcome.
  if (held->id() == outcome.id()) return {Result::AlreadyPresent, false};
  // Example: held ReconciliationRequired, incoming Succeeded with a new id gives Stored and
  // write=true, replacing it. An incoming ReconciliationRequired or a change to a held Failed
  // gives Conflict.
  if (held->state() == ProviderDispatchState::ReconciliationRequired && is_final(outcome.state())) {
    return {Result::Stored, true};
  }
  return {Result::Conflict, false};
}

ProviderDispatchState dispatch_state(const std::string* receipt_id, const ProviderDispatchOutcomeReceipt* held,
                                     std::string_view wanted_receipt_id) {
  // An empty wanted id accepts whatever receipt is stored. A non-empty one that differs from the
  // stored receipt reports Missing, as if nothing had been admitted.
  if (receipt_id == nullptr || (!wanted_receipt_id.empty() && *receipt_id != wanted_receipt_id)) {
    return ProviderDispatchState::Missing;
  }
  // A receipt with no outcome yet reads as admitted but not settled.
  return held ? held->state() : ProviderDispatchState::AdmittedPending;
}

bool outcome_matches(const ProviderDispatchOutcomeReceipt& outcome, std::string_view receipt_id) {
  return receipt_id.empty() || outcome.dispatch_receipt_id() == receipt_id;
}

ProviderDispatchReceipt stored_receipt(std::string_view store, std::string_view dispatch_id, std::string_view receipt_id,
                                       std::string_view text) {
  const std::string what = receipt_name(dispatch_id);
  try {
    // A parse failure arrives as std::invalid_argument and is reported as store damage under the
    // receipt's name.
    auto receipt = ProviderDispatchReceipt::parse(text);
    // Text that parses but names another dispatch or receipt than its key is reported as damage
    // too.
    if (receipt.dispatch_id() != dispatch_id || receipt.id() != receipt_id)
      graph::throw_damaged(store, what, "it does not match its key");
    return receipt;
  } catch (const std::invalid_argument& e) {
    graph::throw_damaged(store, what, e.what());
  }
}

ProviderDispatchOutcomeReceipt stored_outcome(std::string_view store, std::string_view dispatch_id,
                                              const StoredOutcomeColumns& columns, std::string_view text) {
  const std::string what = outcome_name(dispatch_id);
  try {
    auto outcome = ProviderDispatchOutcomeReceipt::parse(text);
    // The outcome id, the receipt id and the state text must all agree with the parsed record. A
    // row whose columns disagree with its stored text is therefore reported as damaged.
    if (outcome.dispatch_id() != dispatch_id || outcome.id() != columns.outcome_id ||
        outcome.dispatch_receipt_id() != columns.dispatch_receipt_id || to_string(outcome.state()) != columns.state)
      graph::throw_damaged(store, what, "it does not match its key");
    return outcome;
  } catch (const std::invalid_argument& e) {
    graph::throw_damaged(store, what, e.what());
  }
}

void require_pair(std::string_view store, std::string_view dispatch_id, const std::string* receipt_id,
                  const ProviderDispatchOutcomeReceipt* outcome) {
  // A receipt with no outcome is a valid pair; only an outcome needs checking.
  if (outcome == nullptr) return;
  // An outcome with no receipt, or one that settles a different receipt than the one stored, marks
  // the stored pair as inconsistent.
  if (receipt_id == nullptr) graph::throw_damaged(store, outcome_name(dispatch_id), "the receipt it settles is missing");
  if (outcome->dispatch_receipt_id() != *receipt_id)
    graph::throw_damaged(store, outcome_name(dispatch_id),
                         "it settles receipt " + outcome->dispatch_receipt_id() + ", not the dispatch's receipt " +
                             *receipt_id);
}

}  // namespace quillmar::dispatch_store_rules
