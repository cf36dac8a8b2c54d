/*
 * Builds and checks the record that says how one context was assembled from an epoch and its
 * artifacts. create writes each field through a RecordWriter and refuses the record unless it
 * names this epoch, each artifact id is both in the epoch and in `artifacts`, each required skill
 * is one of those ids with kind RequiredSkill, the raw range fits the epoch's window, and
 * mandatory tokens do not exceed estimated ones. It then seals the record. parse reads the same
 * fields, runs them through create, and accepts the text only when it equals what create produced.
 */
#include "quillmar_core/runtime_context/assembly_receipt.hpp"

#include "canonical_record.hpp"
#include "runtime_context/artifacts_by_id.hpp"

namespace quillmar {
namespace {

constexpr std::string_view kTag = "context_assembly_receipt";

}  // namespace

ContextAssemblyReceipt ContextAssemblyReceipt::create(ContextAssemblyReceiptData data, const ContextEpoch& epoch,
                                                      const std::vector<ContextArtifact>& artifacts) {
  ledger::RecordWriter out(kTag);
  out.required_digest("context_epoch_id", data.context_epoch_id);
  // Both ids are compared as plain strings, so a match depends on them being byte for byte equal.
  if (data.context_epoch_id != epoch.id()) out.refuse("context_epoch_id is not the id of the given epoch");
  out.digest("normalized_request_digest", data.normalized_request_digest);
  out.digest("message_window_digest", data.message_window_digest);
  // Passing true makes a repeated id a refusal, and the list keeps the caller's order.
  out.digest_list("artifact_ids", data.artifact_ids, true);
  // The index borrows `artifacts` and lives only inside this call, which keeps the vector
  // unchanged while it is in use.
  const ArtifactsById given(artifacts);
  for (const auto& id : data.artifact_ids) {
    if (!epoch.has_artifact(id)) out.refuse("artifact " + id + " is not in the epoch");
    if (!given.find(id)) out.refuse("artifact " + id + " is not among the given artifacts");
  }
  out.digest_list("required_skill_artifact_ids", data.required_skill_artifact_ids, true);
  const text_lookup::TextSet used(data.artifact_ids);
  for (const auto& id : data.required_skill_artifact_ids) {
    if (!used.contains(id)) out.refuse("required skill " + id + " is not among artifact_ids");
    // The dereference relies on earlier refusals, which throw. Any id that got this far passed the
    // check above that it is in artifact_ids. Each of those ids was then found among the given
    // artifacts, or the first loop would already have thrown.
    if (given.find(id)->kind() != ContextArtifactKind::RequiredSkill) {
      out.refuse("artifact " + id + " is not a required skill");
    }
  }
  out.count("raw_from_sequence", data.raw_from_sequence);
  out.count("raw_through_sequence", data.raw_through_sequence);
  // A (0, 0) range means no raw range. Take an epoch window of 5..20: 7..9 passes and 0..0 passes,
  // while 3..9, 9..7 and 0..4 are refused.
  const bool no_range = data.raw_from_sequence == 0 && data.raw_through_sequence == 0;
  if (!no_range && (data.raw_from_sequence < 1 || data.raw_from_sequence > data.raw_through_sequence ||
                    data.raw_from_sequence < epoch.raw_from_sequence() ||
                    data.raw_through_sequence > epoch.raw_through_sequence())) {
    out.refuse("the raw range must be (0, 0) or lie inside the epoch's window");
  }
  out.count("estimated_input_tokens", data.estimated_input_tokens);
  out.count("mandatory_input_tokens", data.mandatory_input_tokens);
  // For example, an estimate of 100 with 120 mandatory tokens is refused, and equal values pass.
  if (data.mandatory_input_tokens > data.estimated_input_tokens) {
    out.refuse("mandatory_input_tokens must not exceed estimated_input_tokens");
  }

  auto sealed = out.seal();
  return ContextAssemblyReceipt(std::move(data), std::move(sealed.id), std::move(sealed.text));
}

ContextAssemblyReceipt ContextAssemblyReceipt::parse(std::string_view text, const ContextEpoch& epoch,
                                                     const std::vector<ContextArtifact>& artifacts) {
  ledger::RecordReader in(text, kTag);
  ContextAssemblyReceiptData data;
  data.context_epoch_id = in.text("context_epoch_id");
  data.normalized_request_digest = in.text("normalized_request_digest");
  data.message_window_digest = in.text("message_window_digest");
  data.artifact_ids = in.text_list("artifact_ids");
  data.required_skill_artifact_ids = in.text_list("required_skill_artifact_ids");
  data.raw_from_sequence = in.count("raw_from_sequence");
  data.raw_through_sequence = in.count("raw_through_sequence");
  data.estimated_input_tokens = in.count("estimated_input_tokens");
  data.mandatory_input_tokens = in.count("mandatory_input_tokens");
  // The data is rebuilt through create, so every check above runs again on parsed text. exact then
  // requires the text's id and bytes to match the freshly sealed record.
  return in.exact(text, create(std::move(data), epoch, artifacts));
}

}  // namespace quillmar
