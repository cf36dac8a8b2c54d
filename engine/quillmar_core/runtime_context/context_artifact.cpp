/*
 * Builds and reads context_artifact records. create checks each field through a RecordWriter,
 * derives the content digest from the content, and seals the record. parse reads every stored
 * field and rebuilds the artifact through create, then accepts the text only if it equals the
 * rebuilt record, so a stored content_digest must match the content.
 */
#include "quillmar_core/runtime_context/context_artifact.hpp"

#include "canonical_record.hpp"
#include "quillmar_core/canonical.hpp"

namespace quillmar {
namespace {

constexpr std::string_view kTag = "context_artifact";
// Names are indexed by enum value and written by name, so their order defines the mapping between
// stored names and values.
constexpr const char* kKindNames[] = {"RawHistory", "DerivedContext", "RequiredSkill", "HookOutput", "HardConstraint"};
constexpr const char* kPlacementNames[] = {"BeforeLatestUser", "AfterLatestUser"};

}  // namespace

// An artifact must be kept when it is flagged required or when its kind is RequiredSkill or
// HardConstraint, whatever the flag says.
bool ContextArtifact::must_be_preserved() const noexcept {
  return data_.required || data_.kind == ContextArtifactKind::RequiredSkill ||
         data_.kind == ContextArtifactKind::HardConstraint;
}

ContextArtifact ContextArtifact::create(ContextArtifactData data) {
  ledger::RecordWriter out(kTag);
  out.enumeration("kind", kKindNames, static_cast<unsigned>(data.kind));
  out.required_text("producer_id", data.producer_id);
  out.digest("source_digest", data.source_digest);
  out.text("source_feed_id", data.source_feed_id);
  out.count("covers_from_sequence", data.covers_from_sequence);
  out.count("covers_through_sequence", data.covers_through_sequence);
  // Equal bounds cover a single sequence; for example, 5..3 is refused and 5..5 passes.
  if (data.covers_from_sequence > data.covers_through_sequence) {
    out.refuse("covers_from_sequence must not be after covers_through_sequence");
  }
  // Only raw history has to name its source and start at sequence 1 or later; other kinds may
  // leave these fields empty or zero.
  if (data.kind == ContextArtifactKind::RawHistory &&
      (data.source_feed_id.empty() || data.source_digest.empty() || data.covers_from_sequence < 1)) {
    out.refuse("raw history needs source_feed_id, source_digest and covers_from_sequence >= 1");
  }
  out.text("media_type", data.media_type);
  out.enumeration("placement", kPlacementNames, static_cast<unsigned>(data.placement));
  out.integer("priority", data.priority);
  out.flag("required", data.required);
  out.value("content", data.content);
  // The digest is computed here, never taken from data, which is why parse does not read
  // content_digest.
  std::string content_digest = canonical_digest(data.content);
  out.digest("content_digest", content_digest);

  auto sealed = out.seal();
  return ContextArtifact(std::move(data), std::move(content_digest), std::move(sealed.id), std::move(sealed.text));
}

ContextArtifact ContextArtifact::parse(std::string_view text) {
  ledger::RecordReader in(text, kTag);
  ContextArtifactData data;
  data.kind = static_cast<ContextArtifactKind>(in.enumeration("kind", kKindNames));
  data.producer_id = in.text("producer_id");
  data.source_digest = in.text("source_digest");
  data.source_feed_id = in.text("source_feed_id");
  data.covers_from_sequence = in.count("covers_from_sequence");
  data.covers_through_sequence = in.count("covers_through_sequence");
  data.media_type = in.text("media_type");
  data.placement = static_cast<ContextPlacement>(in.enumeration("placement", kPlacementNames));
  // Priority is written as a 64-bit integer but read back through int32, so a value outside the
  // 32-bit range is refused when parsed.
  data.priority = in.int32("priority");
  data.required = in.flag("required");
  data.content = in.value("content");
  return in.exact(text, create(std::move(data)));
}

}  // namespace quillmar
