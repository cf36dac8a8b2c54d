/*
 * Builds and reads the ledger record of a context epoch. create checks each field of
 * ContextEpochData, writes it through a RecordWriter and seals it into an id and text. parse reads
 * the same fields back and hands them to create, so parsed text must meet every rule a new record
 * does. Each epoch also gets an index over its artifact ids, which has_artifact searches.
 */
#include "quillmar_core/runtime_context/context_epoch.hpp"

#include "canonical_record.hpp"
#include "quillmar_core/runtime_context/history_window.hpp"
#include "quillmar_core/text_lookup.hpp"

namespace quillmar {
namespace {

constexpr std::string_view kTag = "context_epoch";
// Indexed by the numeric value of RuntimeGuaranteeProfile, so this order must follow the enum's
// order.
constexpr const char* kProfileNames[] = {"Legacy", "Recorded", "Strict"};

// The accessor holds a reference to ids, so it can read only while that vector is alive.
auto id_at(const std::vector<std::string>& ids) {
  return [&ids](std::size_t position) -> const std::string& { return ids[position]; };
}

}  // namespace

ContextEpoch::ContextEpoch(ContextEpochData data, std::string id, std::string text)
    : LedgerRecord(std::move(data), std::move(id), std::move(text)),
      artifact_index_(data_.artifact_ids.size(), id_at(data_.artifact_ids)) {}

bool ContextEpoch::has_artifact(std::string_view artifact_id) const noexcept {
  return artifact_index_.find(artifact_id, id_at(data_.artifact_ids)) != text_lookup::npos;
}

ContextEpoch ContextEpoch::create(ContextEpochData data) {
  ledger::RecordWriter out(kTag);
  out.required_text("run_id", data.run_id);
  out.count("sequence", data.sequence);
  // A first epoch (sequence 0) has no predecessor and every later one has exactly one; sequence 0
  // with a predecessor, or sequence 3 without one, is refused.
  if (data.predecessor_id.has_value() != (data.sequence > 0)) {
    out.refuse("predecessor_id must be given exactly when sequence is above 0");
  }
  out.optional_digest("predecessor_id", data.predecessor_id);
  out.required_text("feed_id", data.feed_id);
  out.count("raw_from_sequence", data.raw_from_sequence);
  out.count("raw_through_sequence", data.raw_through_sequence);
  // (0, 0) stands for no raw history; otherwise (2, 5) passes while (0, 4) and (5, 2) are refused.
  const bool empty_window = data.raw_from_sequence == 0 && data.raw_through_sequence == 0;
  if (!empty_window && (data.raw_from_sequence < 1 || data.raw_from_sequence > data.raw_through_sequence)) {
    out.refuse("the raw window must be (0, 0) or 1 <= raw_from_sequence <= raw_through_sequence");
  }
  out.required_digest("raw_window_digest", data.raw_window_digest);
  // An empty window still carries a digest, and it must be the one history_window_digest gives for
  // this feed with no records.
  if (empty_window && data.raw_window_digest != history_window_digest(data.feed_id, 0, 0, {})) {
    out.refuse("raw_window_digest is not the digest of the feed's empty window");
  }
  out.digest_list("artifact_ids", data.artifact_ids, true);
  out.enumeration("guarantee_profile", kProfileNames, static_cast<unsigned>(data.guarantee_profile));

  auto sealed = out.seal();
  return ContextEpoch(std::move(data), std::move(sealed.id), std::move(sealed.text));
}

ContextEpoch ContextEpoch::parse(std::string_view text) {
  ledger::RecordReader in(text, kTag);
  ContextEpochData data;
  data.run_id = in.text("run_id");
  data.sequence = in.count("sequence");
  data.predecessor_id = in.optional_text("predecessor_id");
  data.feed_id = in.text("feed_id");
  data.raw_from_sequence = in.count("raw_from_sequence");
  data.raw_through_sequence = in.count("raw_through_sequence");
  data.raw_window_digest = in.text("raw_window_digest");
  data.artifact_ids = in.text_list("artifact_ids");
  data.guarantee_profile = static_cast<RuntimeGuaranteeProfile>(in.enumeration("guarantee_profile", kProfileNames));
  return in.exact(text, create(std::move(data)));
}

}  // namespace quillmar
