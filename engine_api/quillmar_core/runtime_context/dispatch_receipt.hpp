#pragma once
// The journal of controlled provider dispatches: a receipt admits a dispatch before the provider
// is called, an outcome receipt settles it afterwards.
#include <cstdint>
#include <string>
#include <string_view>
#include "quillmar_core/runtime_context/ledger_record.hpp"

namespace quillmar {

enum class ProviderDispatchReceiptPutResult : std::uint8_t { Stored, AlreadyPresent, Conflict };
enum class ProviderDispatchOutcomePutResult : std::uint8_t { Stored, AlreadyPresent, Conflict, MissingDispatch };
// Unavailable: the store cannot tell (a database error, or a store that only keeps outcomes).
enum class ProviderDispatchState : std::uint8_t {
  Unavailable,
  Missing,
  AdmittedPending,
  Succeeded,
  Failed,
  ReconciliationRequired
};

// "Succeeded", "Failed", ...; std::invalid_argument for a value that is not a member.
std::string_view to_string(ProviderDispatchState state);

struct ProviderDispatchReceiptData {
  std::string dispatch_id;
  std::string provider_binding_identity;
  std::string assembly_receipt_id;
  std::string normalized_request_digest;
  std::string model;
  bool stream = false;
};

struct ProviderDispatchOutcomeReceiptData {
  std::string dispatch_id;
  std::string dispatch_receipt_id;
  ProviderDispatchState state = ProviderDispatchState::ReconciliationRequired;
  std::string response_digest;  // Succeeded: required; Failed: empty
  std::string error;            // Failed: required; Succeeded: empty; at most 4 KiB
};

// Immutable and content-addressed, like every ledger record (see ledger_record.hpp).
class ProviderDispatchReceipt : public LedgerRecord<ProviderDispatchReceiptData> {
 public:
  static ProviderDispatchReceipt create(ProviderDispatchReceiptData data);
  static ProviderDispatchReceipt parse(std::string_view text);

  const std::string& dispatch_id() const noexcept { return data_.dispatch_id; }
  const std::string& provider_binding_identity() const noexcept { return data_.provider_binding_identity; }
  const std::string& assembly_receipt_id() const noexcept { return data_.assembly_receipt_id; }
  const std::string& normalized_request_digest() const noexcept { return data_.normalized_request_digest; }
  const std::string& model() const noexcept { return data_.model; }
  bool stream() const noexcept { return data_.stream; }

 private:
  using LedgerRecord::LedgerRecord;
};

class ProviderDispatchOutcomeReceipt : public LedgerRecord<ProviderDispatchOutcomeReceiptData> {
 public:
  static ProviderDispatchOutcomeReceipt create(ProviderDispatchOutcomeReceiptData data);
  static ProviderDispatchOutcomeReceipt parse(std::string_view text);

  const std::string& dispatch_id() const noexcept { return data_.dispatch_id; }
  const std::string& dispatch_receipt_id() const noexcept { return data_.dispatch_receipt_id; }
  ProviderDispatchState state() const noexcept { return data_.state; }
  const std::string& response_digest() const noexcept { return data_.response_digest; }
  const std::string& error() const noexcept { return data_.error; }

 private:
  using LedgerRecord::LedgerRecord;
};

}  // namespace quillmar
