#pragma once
// How one model request was assembled from a context epoch.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar_core/runtime_context/context_artifact.hpp"
#include "quillmar_core/runtime_context/context_epoch.hpp"
#include "quillmar_core/runtime_context/ledger_record.hpp"

namespace quillmar {

struct ContextAssemblyReceiptData {
  std::string context_epoch_id;
  std::string normalized_request_digest;
  std::string message_window_digest;  // history_window_digest of the raw range used
  std::vector<std::string> artifact_ids;  // in placement order
  std::vector<std::string> required_skill_artifact_ids;
  std::uint64_t raw_from_sequence = 0;  // (0, 0): no raw history used
  std::uint64_t raw_through_sequence = 0;
  std::uint64_t estimated_input_tokens = 0;
  std::uint64_t mandatory_input_tokens = 0;
};

// Immutable and content-addressed. `create` and `parse` check the receipt against the epoch it
// belongs to and the artifacts it names (all of `artifacts` that it uses); std::invalid_argument
// when it does not fit them.
class ContextAssemblyReceipt : public LedgerRecord<ContextAssemblyReceiptData> {
 public:
  static ContextAssemblyReceipt create(ContextAssemblyReceiptData data, const ContextEpoch& epoch,
                                       const std::vector<ContextArtifact>& artifacts);
  static ContextAssemblyReceipt parse(std::string_view text, const ContextEpoch& epoch,
                                      const std::vector<ContextArtifact>& artifacts);

  const std::string& context_epoch_id() const noexcept { return data_.context_epoch_id; }
  const std::string& normalized_request_digest() const noexcept { return data_.normalized_request_digest; }
  const std::string& message_window_digest() const noexcept { return data_.message_window_digest; }
  const std::vector<std::string>& artifact_ids() const noexcept { return data_.artifact_ids; }
  const std::vector<std::string>& required_skill_artifact_ids() const noexcept {
    return data_.required_skill_artifact_ids;
  }
  std::uint64_t raw_from_sequence() const noexcept { return data_.raw_from_sequence; }
  std::uint64_t raw_through_sequence() const noexcept { return data_.raw_through_sequence; }
  std::uint64_t estimated_input_tokens() const noexcept { return data_.estimated_input_tokens; }
  std::uint64_t mandatory_input_tokens() const noexcept { return data_.mandatory_input_tokens; }

 private:
  using LedgerRecord::LedgerRecord;
};

// The artifacts a turn must carry, besides those its epoch and the artifacts themselves require.
struct RuntimeContextRequirements {
  std::vector<std::string> required_artifact_ids;
  std::vector<std::string> required_skill_artifact_ids;
};

}  // namespace quillmar
