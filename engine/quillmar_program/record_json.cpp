/*
 * Parses, reads and seals the canonical JSON records of durable programs. parse_record_text turns
 * text into a record within fixed size and depth bounds. RecordReader then pulls typed members out
 * of that object and throws std::invalid_argument naming the record and the member. record_id
 * digests a record without its id, seal_record appends that digest as the last member, and
 * verify_record_id recomputes it on read, so a record read back must carry the id its other
 * members produce.
 */
#include "record_json.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "quillmar_core/canonical.hpp"

namespace quillmar::program::detail {

json parse_record_text(std::string_view text, std::string_view what) {
  return parse_canonical_record_text(text, what, kMaxRecordBytes, kMaxRecordDepth);
}

// The reader keeps a reference to the record, so the record must outlive it.
RecordReader::RecordReader(const json& record, std::string_view what) : record_(record), what_(what) {
  if (!record_.is_object()) throw std::invalid_argument(what_ + " must be a JSON object");
}

void RecordReader::fail(std::string_view key, std::string_view problem) const {
  throw std::invalid_argument(what_ + ": member '" + std::string(key) + "' " + std::string(problem));
}

// Every typed getter below goes through here, so a missing member is reported as "is missing"
// before any type check.
const json& RecordReader::any(std::string_view key) const {
  auto it = record_.find(key);
  if (it == record_.end()) fail(key, "is missing");
  return *it;
}

const json& RecordReader::object(std::string_view key) const {
  const json& value = any(key);
  if (!value.is_object()) fail(key, "must be an object");
  return value;
}

const json& RecordReader::array(std::string_view key) const {
  const json& value = any(key);
  if (!value.is_array()) fail(key, "must be an array");
  return value;
}

std::string RecordReader::text(std::string_view key) const {
  const json& value = any(key);
  if (!value.is_string()) fail(key, "must be a string");
  return value.get<std::string>();
}

// Accepts a JSON unsigned number or a signed integer that is not negative. For example, -1 fails
// the type check, and 5 with max 3 fails the range check. The default max accepts any uint64.
std::uint64_t RecordReader::count(std::string_view key, std::uint64_t max) const {
  const json& value = any(key);
  if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<std::int64_t>() >= 0))
    fail(key, "must be a non-negative integer");
  const auto n = value.get<std::uint64_t>();
  if (n > max) fail(key, "is out of range");
  return n;
}

bool RecordReader::flag(std::string_view key) const {
  const json& value = any(key);
  if (!value.is_boolean()) fail(key, "must be a boolean");
  return value.get<bool>();
}

// An element that is not a string fails the whole member, even if earlier elements were read.
std::vector<std::string> RecordReader::texts(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& item : array(key)) {
    if (!item.is_string()) fail(key, "must be an array of strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Unknown members are reported before missing ones, because the loop over the record runs before
// the presence check over keys.
void RecordReader::expect_members(std::initializer_list<std::string_view> keys) const {
  for (const auto& [key, value] : record_.items())
    if (std::find(keys.begin(), keys.end(), std::string_view(key)) == keys.end())
      throw std::invalid_argument(what_ + ": unexpected member '" + key + "'");
  for (auto key : keys) any(key);
}

// The type member must be a string equal to type, or the call throws.
void require_record_type(const json& record, std::string_view type, std::string_view what) {
  const json& found = json_member(record, "type");
  if (!found.is_string() || found.get_ref<const std::string&>() != type)
    throw std::invalid_argument(std::string(what) + ": member 'type' must be \"" + std::string(type) + "\"");
}

std::string record_id(const json& record, std::string_view what) {
  // The id member adds `,"id":"sha256:<64 hex digits>"`, at depth 1, in ASCII.
  constexpr std::size_t kIdMemberBytes = 79;
  if (!record.is_object()) throw std::invalid_argument(std::string(what) + " must be an object");
  return checked_canonical_record_digest(record, "id", std::string(what) + " cannot be written",
                                         kMaxRecordBytes - kIdMemberBytes, kMaxRecordDepth);
}

// record_id runs before the append, so the digest never covers the id itself.
void seal_record(json& record, std::string_view what) { json_append_member(record, "id", record_id(record, what)); }

void verify_record_id(const json& record, std::string_view what) {
  const json& id = json_member(record, "id");
  if (!id.is_string()) throw std::invalid_argument(std::string(what) + ": member 'id' must be a string");
  // The id is recomputed from the record's own content, so any edited member changes the expected
  // id.
  if (id.get_ref<const std::string&>() != record_id(record, what))
    throw std::invalid_argument(std::string(what) + ": the id does not match the record's content");
}

json string_array(const std::vector<std::string>& items) {
  json out = json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

}  // namespace quillmar::program::detail
