#include "quillmar_core/runtime_context/dispatch_store_rules.hpp"

#include <stdexcept>

namespace quillmar::dispatch_store_rules {
namespace {

[[noreturn]] void damaged(std::string_view what, std::string_view why) {
  throw std::runtime_error("stored " + std::string(what) + " is damaged: " + std::string(why));
}

bool is_final(ProviderDispatchState state) {
  return state == ProviderDispatchState::Succeeded || state == ProviderDispatchState::Failed;
}

}  // namespace

ProviderDispatchReceiptPutResult decide_persist(const ProviderDispatchReceipt& receipt, const std::string* held_receipt_id) {
  if (held_receipt_id == nullptr) return ProviderDispatchReceiptPutResult::Stored;
  return *held_receipt_id == receipt.id() ? ProviderDispatchReceiptPutResult::AlreadyPresent
                                          : ProviderDispatchReceiptPutResult::Conflict;
}

SettleDecision decide_settle(std::string_view key, const ProviderDispatchOutcomeReceipt& outcome,
                             const std::string* receipt_id, const ProviderDispatchOutcomeReceipt* held) {
  using Result = ProviderDispatchOutcomePutResult;
  if (key != outcome.dispatch_id()) return {Result::Conflict, false};
  if (receipt_id == nullptr) return {Result::MissingDispatch, false};
  if (*receipt_id != outcome.dispatch_receipt_id()) return {Result::Conflict, false};
  if (held == nullptr) return {Result::Stored, true};
  if (held->id() == outcome.id()) return {Result::AlreadyPresent, false};
  if (held->state() == ProviderDispatchState::ReconciliationRequired && is_final(outcome.state())) {
    return {Result::Stored, true};
  }
  return {Result::Conflict, false};
}

ProviderDispatchState dispatch_state(const std::string* receipt_id, const ProviderDispatchOutcomeReceipt* held,
                                     std::string_view wanted_receipt_id) {
  if (receipt_id == nullptr || (!wanted_receipt_id.empty() && *receipt_id != wanted_receipt_id)) {
    return ProviderDispatchState::Missing;
  }
  return held ? held->state() : ProviderDispatchState::AdmittedPending;
}

bool outcome_matches(const ProviderDispatchOutcomeReceipt& outcome, std::string_view receipt_id) {
  return receipt_id.empty() || outcome.dispatch_receipt_id() == receipt_id;
}

ProviderDispatchReceipt stored_receipt(std::string_view text, std::string_view dispatch_id, std::string_view receipt_id,
                                       std::string_view what) {
  try {
    auto receipt = ProviderDispatchReceipt::parse(text);
    if (receipt.dispatch_id() != dispatch_id || receipt.id() != receipt_id) damaged(what, "it does not match its key");
    return receipt;
  } catch (const std::invalid_argument& e) {
    damaged(what, e.what());
  }
}

ProviderDispatchOutcomeReceipt stored_outcome(std::string_view text, std::string_view dispatch_id,
                                              std::string_view outcome_id, std::string_view what) {
  try {
    auto outcome = ProviderDispatchOutcomeReceipt::parse(text);
    if (outcome.dispatch_id() != dispatch_id || outcome.id() != outcome_id) damaged(what, "it does not match its key");
    return outcome;
  } catch (const std::invalid_argument& e) {
    damaged(what, e.what());
  }
}

}  // namespace quillmar::dispatch_store_rules
