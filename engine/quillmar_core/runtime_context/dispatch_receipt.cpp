/*
 * Builds and reads the two ledger records of a provider dispatch: the receipt that admits a
 * dispatch before the call and the outcome receipt that settles it. Each create validates and
 * seals its fields. Each parse reads the fields back and rebuilds the record through create, so
 * stored text must meet the same rules.
 */
#include "quillmar_core/runtime_context/dispatch_receipt.hpp"

#include <stdexcept>

#include "canonical_record.hpp"

namespace quillmar {
namespace {

constexpr std::string_view kDispatchTag = "provider_dispatch_receipt";
constexpr std::string_view kOutcomeTag = "provider_dispatch_outcome_receipt";
// Indexed by the numeric value of ProviderDispatchState, so the order must follow the enum;
// to_string and both enumeration calls rely on it.
constexpr const char* kStateNames[] = {"Unavailable", "Missing", "AdmittedPending",
                                       "Succeeded",   "Failed",  "ReconciliationRequired"};
constexpr std::size_t kMaxErrorBytes = 4096;

}  // namespace

std::string_view to_string(ProviderDispatchState state) {
  auto index = static_cast<std::size_t>(state);
  // A value past the table's end throws instead of reading beyond it.
  if (index >= std::size(kStateNames)) throw std::invalid_argument("not a dispatch state: " + std::to_string(index));
  return kStateNames[index];
}

ProviderDispatchReceipt ProviderDispatchReceipt::create(ProviderDispatchReceiptData data) {
  ledger::RecordWriter out(kDispatchTag);
  out.required_text("dispatch_id", data.dispatch_id);
  out.required_text("provider_binding_identity", data.provider_binding_identity);
  out.digest("assembly_receipt_id", data.assembly_receipt_id);
  out.digest("normalized_request_digest", data.normalized_request_digest);
  out.text("model", data.model);
  out.flag("stream", data.stream);

  auto sealed = out.seal();
  return ProviderDispatchReceipt(std::move(data), std::move(sealed.id), std::move(sealed.text));
}

ProviderDispatchReceipt ProviderDispatchReceipt::parse(std::string_view text) {
  ledger::RecordReader in(text, kDispatchTag);
  ProviderDispatchReceiptData data;
  data.dispatch_id = in.text("dispatch_id");
  data.provider_binding_identity = in.text("provider_binding_identity");
  data.assembly_receipt_id = in.text("assembly_receipt_id");
  data.normalized_request_digest = in.text("normalized_request_digest");
  data.model = in.text("model");
  data.stream = in.flag("stream");
  return in.exact(text, create(std::move(data)));
}

ProviderDispatchOutcomeReceipt ProviderDispatchOutcomeReceipt::create(ProviderDispatchOutcomeReceiptData data) {
  ledger::RecordWriter out(kOutcomeTag);
  out.required_text("dispatch_id", data.dispatch_id);
  out.required_digest("dispatch_receipt_id", data.dispatch_receipt_id);
  out.enumeration("state", kStateNames, static_cast<unsigned>(data.state));
  // Only the three settled states are outcomes; Unavailable, Missing and AdmittedPending are
  // refused here.
  switch (data.state) {
    case ProviderDispatchState::Succeeded:
      // Succeeded needs a response digest and no error, and Failed needs the reverse;
      // ReconciliationRequired takes either field or neither.
      if (data.response_digest.empty() || !data.error.empty()) {
        out.refuse("a Succeeded outcome needs a response_digest and no error");
      }
      break;
    case ProviderDispatchState::Failed:
      if (data.error.empty() || !data.response_digest.empty()) {
        out.refuse("a Failed outcome needs an error and no response_digest");
      }
      break;
    case ProviderDispatchState::ReconciliationRequired:
      break;
    default:
      out.refuse("state must be Succeeded, Failed or ReconciliationRequired");
  }
  out.digest("response_digest", data.response_digest);
  // Example: a 5000-byte error is refused, while one of exactly 4096 bytes is kept.
  if (data.error.size() > kMaxErrorBytes) out.refuse("error is longer than 4 KiB");
  out.text("error", data.error);

  auto sealed = out.seal();
  return ProviderDispatchOutcomeReceipt(std::move(data), std::move(sealed.id), std::move(sealed.text));
}

ProviderDispatchOutcomeReceipt ProviderDispatchOutcomeReceipt::parse(std::string_view text) {
  ledger::RecordReader in(text, kOutcomeTag);
  ProviderDispatchOutcomeReceiptData data;
  data.dispatch_id = in.text("dispatch_id");
  data.dispatch_receipt_id = in.text("dispatch_receipt_id");
  data.state = static_cast<ProviderDispatchState>(in.enumeration("state", kStateNames));
  data.response_digest = in.text("response_digest");
  data.error = in.text("error");
  // Because the record is rebuilt through create, stored text whose state is, say, Missing fails
  // to parse.
  return in.exact(text, create(std::move(data)));
}

}  // namespace quillmar
