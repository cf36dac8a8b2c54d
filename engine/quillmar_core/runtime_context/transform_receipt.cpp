/*
 * Creates, parses and checks sealed ledger records of a context transform: the epoch it read, the
 * transformer, its input and output artifacts, and the required inputs it kept. write_checked
 * writes each field into a RecordWriter and refuses when the field disagrees with the epoch or the
 * actual artifact lists. create seals the written record into an id and text, and parse reads the
 * fields back and runs them through create again. validate runs the same checks on a receipt
 * already held.
 */
#include "quillmar_core/runtime_context/transform_receipt.hpp"

#include "canonical_record.hpp"
#include "quillmar_core/text_lookup.hpp"

namespace quillmar {
namespace {

// Writer and reader are given the same tag, so created and parsed records share one kind.
constexpr std::string_view kTag = "context_transform_receipt";

// Keeps the artifacts' order and any repeated ids, because the comparisons below are exact.
std::vector<std::string> ids_of(const std::vector<ContextArtifact>& artifacts) {
  std::vector<std::string> ids;
  ids.reserve(artifacts.size());
  for (const auto& artifact : artifacts) ids.push_back(artifact.id());
  return ids;
}

// Writes the receipt's fields after checking them against the epoch and the artifact lists.
void write_checked(ledger::RecordWriter& out, const ContextTransformReceiptData& data, const ContextEpoch& epoch,
                   const std::vector<ContextArtifact>& inputs, const std::vector<ContextArtifact>& outputs) {
  out.required_digest("source_context_epoch_id", data.source_context_epoch_id);
  // The id is written first and then compared, so a mismatch refuses through the writer.
  if (data.source_context_epoch_id != epoch.id()) out.refuse("source_context_epoch_id is not the id of the given epoch");
  out.required_text("transformer_identity", data.transformer_identity);
  out.digest_list("input_artifact_ids", data.input_artifact_ids, false);
  // Vector equality requires the same ids in the same order. Ids [a, b] against inputs b, a are
  // refused.
  if (data.input_artifact_ids != ids_of(inputs)) out.refuse("input_artifact_ids are not the ids of the inputs, in order");
  // Beyond matching the inputs, each id must also belong to the epoch.
  for (const auto& id : data.input_artifact_ids) {
    if (!epoch.has_artifact(id)) out.refuse("input artifact " + id + " is not in the epoch");
  }
  out.digest_list("output_artifact_ids", data.output_artifact_ids, false);
  if (data.output_artifact_ids != ids_of(outputs)) {
    out.refuse("output_artifact_ids are not the ids of the outputs, in order");
  }
  // The inputs that must be preserved, in input order.
  std::vector<std::string> must_keep;
  for (const auto& input : inputs) {
    if (input.must_be_preserved()) must_keep.push_back(input.id());
  }
  out.digest_list("preserved_required_artifact_ids", data.preserved_required_artifact_ids, false);
  // Exact equality refuses both a missing required input and an extra one that is not required.
  if (data.preserved_required_artifact_ids != must_keep) {
    out.refuse("preserved_required_artifact_ids are not the required inputs, in order");
  }
  // Required inputs may appear anywhere among the outputs. Only their presence is checked, not
  // their position.
  const text_lookup::TextSet produced(data.output_artifact_ids);
  for (const auto& id : must_keep) {
    if (!produced.contains(id)) {
      out.refuse("required artifact " + id + " is not among the outputs");
    }
  }
}

}  // namespace

ContextTransformReceipt ContextTransformReceipt::create(ContextTransformReceiptData data, const ContextEpoch& epoch,
                                                        const std::vector<ContextArtifact>& inputs,
                                                        const std::vector<ContextArtifact>& outputs) {
  ledger::RecordWriter out(kTag);
  write_checked(out, data, epoch, inputs, outputs);
  // The sealed id and text come from the fields as written above, so the receipt's data and text
  // describe the same values.
  auto sealed = out.seal();
  return ContextTransformReceipt(std::move(data), std::move(sealed.id), std::move(sealed.text));
}

ContextTransformReceipt ContextTransformReceipt::parse(std::string_view text, const ContextEpoch& epoch,
                                                       const std::vector<ContextArtifact>& inputs,
                                                       const std::vector<ContextArtifact>& outputs) {
  ledger::RecordReader in(text, kTag);
  ContextTransformReceiptData data;
  data.source_context_epoch_id = in.text("source_context_epoch_id");
  data.transformer_identity = in.text("transformer_identity");
  data.input_artifact_ids = in.text_list("input_artifact_ids");
  data.output_artifact_ids = in.text_list("output_artifact_ids");
  data.preserved_required_artifact_ids = in.text_list("preserved_required_artifact_ids");
  // Runs the parsed fields through create, so a parsed receipt passes the same checks and is
  // rebuilt from its fields. in.exact gets the original text along with the rebuilt receipt.
  return in.exact(text, create(std::move(data), epoch, inputs, outputs));
}

void validate_context_transform_receipt(const ContextTransformReceipt& receipt, const ContextEpoch& epoch,
                                        const std::vector<ContextArtifact>& inputs,
                                        const std::vector<ContextArtifact>& outputs) {
  // The writer exists only to run the checks. What it writes is discarded, so only its refusals
  // have an effect.
  ledger::RecordWriter out(kTag);
  write_checked(out, receipt.data(), epoch, inputs, outputs);
}

}  // namespace quillmar
