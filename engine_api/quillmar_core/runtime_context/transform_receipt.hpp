#pragma once
// One transformation of an epoch's context: which artifacts went in, which came out, and that the
// required ones survived.
#include <string>
#include <string_view>
#include <vector>

#include "quillmar_core/runtime_context/context_artifact.hpp"
#include "quillmar_core/runtime_context/context_epoch.hpp"
#include "quillmar_core/runtime_context/ledger_record.hpp"

namespace quillmar {

struct ContextTransformReceiptData {
  std::string source_context_epoch_id;
  std::string transformer_identity;
  std::vector<std::string> input_artifact_ids;               // ids of the inputs, in order
  std::vector<std::string> output_artifact_ids;              // ids of the outputs, in order
  std::vector<std::string> preserved_required_artifact_ids;  // the inputs that must be preserved, in order
};

// Immutable and content-addressed. `create` and `parse` check the receipt against the source epoch,
// the input artifacts and the output artifacts (std::invalid_argument when it does not fit them).
class ContextTransformReceipt : public LedgerRecord<ContextTransformReceiptData> {
 public:
  static ContextTransformReceipt create(ContextTransformReceiptData data, const ContextEpoch& epoch,
                                        const std::vector<ContextArtifact>& inputs,
                                        const std::vector<ContextArtifact>& outputs);
  static ContextTransformReceipt parse(std::string_view text, const ContextEpoch& epoch,
                                       const std::vector<ContextArtifact>& inputs,
                                       const std::vector<ContextArtifact>& outputs);

  const std::string& source_context_epoch_id() const noexcept { return data_.source_context_epoch_id; }
  const std::string& transformer_identity() const noexcept { return data_.transformer_identity; }
  const std::vector<std::string>& input_artifact_ids() const noexcept { return data_.input_artifact_ids; }
  const std::vector<std::string>& output_artifact_ids() const noexcept { return data_.output_artifact_ids; }
  const std::vector<std::string>& preserved_required_artifact_ids() const noexcept {
    return data_.preserved_required_artifact_ids;
  }

 private:
  using LedgerRecord::LedgerRecord;
};

// Checks an existing receipt against an epoch and artifact lists as `create` does; throws
// std::invalid_argument when it does not fit them.
void validate_context_transform_receipt(const ContextTransformReceipt& receipt, const ContextEpoch& epoch,
                                        const std::vector<ContextArtifact>& inputs,
                                        const std::vector<ContextArtifact>& outputs);

}  // namespace quillmar
