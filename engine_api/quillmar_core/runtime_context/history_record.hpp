#pragma once
// One chat message placed on a history feed: the smallest record of a run's context ledger.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillmar_core/chat.hpp"
#include "quillmar_core/json.hpp"
#include "quillmar_core/runtime_context/ledger_record.hpp"

namespace quillmar {

// Where a message came from, as far as the host trusts it.
enum class RuntimeTrustClass : std::uint8_t { UntrustedInput, ModelOutput, ToolOutput, Developer, HostPolicy };

struct RuntimeHistoryRecordData {
  std::string feed_id;
  std::uint64_t sequence = 0;  // 1 for the first record of a feed
  std::string message_id;
  RuntimeTrustClass trust = RuntimeTrustClass::UntrustedInput;
  ChatMessage message;
  std::optional<json> source_payload;  // the raw payload the message was made from
  std::optional<std::string> source_media_type;
  std::optional<std::string> predecessor_id;  // id of the record at sequence - 1
};

// Immutable and content-addressed, like every ledger record (see ledger_record.hpp).
class RuntimeHistoryRecord : public LedgerRecord<RuntimeHistoryRecordData> {
 public:
  static RuntimeHistoryRecord create(RuntimeHistoryRecordData data);
  static RuntimeHistoryRecord parse(std::string_view text);

  const std::string& feed_id() const noexcept { return data_.feed_id; }
  std::uint64_t sequence() const noexcept { return data_.sequence; }
  const std::string& message_id() const noexcept { return data_.message_id; }
  RuntimeTrustClass trust() const noexcept { return data_.trust; }
  const ChatMessage& message() const noexcept { return data_.message; }
  const std::optional<json>& source_payload() const noexcept { return data_.source_payload; }
  const std::optional<std::string>& source_media_type() const noexcept { return data_.source_media_type; }
  const std::optional<std::string>& predecessor_id() const noexcept { return data_.predecessor_id; }

 private:
  using LedgerRecord::LedgerRecord;
};

}  // namespace quillmar
