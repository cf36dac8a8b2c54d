#pragma once
// One numbered epoch of a run on a feed: the raw-history window and the artifacts its turns use.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "quillmar_core/runtime_context/ledger_record.hpp"
#include "quillmar_core/text_lookup.hpp"

namespace quillmar {

enum class RuntimeGuaranteeProfile : std::uint8_t { Legacy, Recorded, Strict };

struct ContextEpochData {
  std::string run_id;
  std::uint64_t sequence = 0;                 // 0 for a run's first epoch
  std::optional<std::string> predecessor_id;  // id of the epoch before; present iff sequence > 0
  std::string feed_id;
  std::uint64_t raw_from_sequence = 0;  // (0, 0): no raw history
  std::uint64_t raw_through_sequence = 0;
  std::string raw_window_digest;  // history_window_digest of the window
  std::vector<std::string> artifact_ids;
  RuntimeGuaranteeProfile guarantee_profile = RuntimeGuaranteeProfile::Recorded;
};

// Immutable and content-addressed, like every ledger record (see ledger_record.hpp).
class ContextEpoch : public LedgerRecord<ContextEpochData> {
 public:
  static ContextEpoch create(ContextEpochData data);
  static ContextEpoch parse(std::string_view text);

  const std::string& run_id() const noexcept { return data_.run_id; }
  std::uint64_t sequence() const noexcept { return data_.sequence; }
  const std::optional<std::string>& predecessor_id() const noexcept { return data_.predecessor_id; }
  const std::string& feed_id() const noexcept { return data_.feed_id; }
  std::uint64_t raw_from_sequence() const noexcept { return data_.raw_from_sequence; }
  std::uint64_t raw_through_sequence() const noexcept { return data_.raw_through_sequence; }
  const std::string& raw_window_digest() const noexcept { return data_.raw_window_digest; }
  const std::vector<std::string>& artifact_ids() const noexcept { return data_.artifact_ids; }
  RuntimeGuaranteeProfile guarantee_profile() const noexcept { return data_.guarantee_profile; }

  // Logarithmic in the number of artifacts.
  bool has_artifact(std::string_view artifact_id) const noexcept;

 private:
  ContextEpoch(ContextEpochData data, std::string id, std::string text);

  text_lookup::TextIndex artifact_index_;  // over artifact_ids
};

}  // namespace quillmar
