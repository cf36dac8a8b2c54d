#pragma once
// A piece of context content that a turn may carry besides the raw history.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "quillmar_core/json.hpp"
#include "quillmar_core/runtime_context/ledger_record.hpp"

namespace quillmar {

enum class ContextArtifactKind : std::uint8_t { RawHistory, DerivedContext, RequiredSkill, HookOutput, HardConstraint };

// Where an artifact goes relative to the latest user message of a turn.
enum class ContextPlacement : std::uint8_t { BeforeLatestUser, AfterLatestUser };

struct ContextArtifactData {
  ContextArtifactKind kind = ContextArtifactKind::DerivedContext;
  std::string producer_id;
  std::string source_digest;  // digest of the source the content was derived from
  std::string source_feed_id;
  std::uint64_t covers_from_sequence = 0;
  std::uint64_t covers_through_sequence = 0;
  std::string media_type;
  ContextPlacement placement = ContextPlacement::BeforeLatestUser;
  std::int32_t priority = 0;
  bool required = false;
  json content;
};

// Immutable and content-addressed, like every ledger record (see ledger_record.hpp).
class ContextArtifact : public LedgerRecord<ContextArtifactData> {
 public:
  static ContextArtifact create(ContextArtifactData data);
  static ContextArtifact parse(std::string_view text);

  ContextArtifactKind kind() const noexcept { return data_.kind; }
  const std::string& producer_id() const noexcept { return data_.producer_id; }
  const std::string& source_digest() const noexcept { return data_.source_digest; }
  const std::string& source_feed_id() const noexcept { return data_.source_feed_id; }
  std::uint64_t covers_from_sequence() const noexcept { return data_.covers_from_sequence; }
  std::uint64_t covers_through_sequence() const noexcept { return data_.covers_through_sequence; }
  const std::string& media_type() const noexcept { return data_.media_type; }
  ContextPlacement placement() const noexcept { return data_.placement; }
  std::int32_t priority() const noexcept { return data_.priority; }
  bool required() const noexcept { return data_.required; }
  json content() const { return data_.content; }
  const json& content_ref() const noexcept { return data_.content; }
  const std::string& content_digest() const noexcept { return content_digest_; }

  // Whether a transformation must carry this artifact over: flagged required, a required skill or
  // a hard constraint.
  bool must_be_preserved() const noexcept;

 private:
  ContextArtifact(ContextArtifactData data, std::string content_digest, std::string id, std::string text)
      : LedgerRecord(std::move(data), std::move(id), std::move(text)), content_digest_(std::move(content_digest)) {}

  std::string content_digest_;
};

}  // namespace quillmar
