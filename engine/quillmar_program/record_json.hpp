#pragma once
// Reading and checking the canonical records of durable programs. Every failure is a
// std::invalid_argument naming the record and the member.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar_core/json.hpp"

namespace quillmar::program::detail {

inline constexpr std::size_t kMaxRecordDepth = 512;
// Room for a source whose 16 MiB text is escaped at the canonical form's widest (6 bytes a byte).
inline constexpr std::size_t kMaxRecordBytes = std::size_t{128} << 20;

// The record object of `text`, read by parse_canonical_record_text within kMaxRecordBytes and
// kMaxRecordDepth. The caller rebuilds the record and passes its canonical text to
// require_canonical_text.
json parse_record_text(std::string_view text, std::string_view what);

// Reads members of a record object; `what` names the record in messages.
class RecordReader {
 public:
  RecordReader(const json& record, std::string_view what);

  const json& any(std::string_view key) const;  // present, of any type
  const json& object(std::string_view key) const;
  const json& array(std::string_view key) const;
  std::string text(std::string_view key) const;
  std::uint64_t count(std::string_view key, std::uint64_t max = UINT64_MAX) const;
  bool flag(std::string_view key) const;
  std::vector<std::string> texts(std::string_view key) const;
  // Only these members, no others.
  void expect_members(std::initializer_list<std::string_view> keys) const;
  [[noreturn]] void fail(std::string_view key, std::string_view problem) const;

 private:
  const json& record_;
  std::string what_;
};

// Checks `record.type == type`.
void require_record_type(const json& record, std::string_view type, std::string_view what);

// canonical_digest of `record` without its "id" member. A record whose text parse_record_text
// would refuse once the id is added (too large, invalid UTF-8, too deep) is never given an id:
// std::invalid_argument "<what> cannot be written: <reason>".
std::string record_id(const json& record, std::string_view what);

// Appends "id" = record_id(record, what).
void seal_record(json& record, std::string_view what);

// Throws when the record's "id" is not record_id(record).
void verify_record_id(const json& record, std::string_view what);

json string_array(const std::vector<std::string>& items);

}  // namespace quillmar::program::detail
