/*
 * Writes and reads the canonical text of ledger records. RecordWriter collects each field as an
 * already canonical JSON value, checking it first and throwing through refuse on the first
 * failure. seal sorts the fields with "record" and "v", hashes the text without "id", and writes
 * it again with the id in its sorted place. RecordReader parses and checks the text, then moves
 * field values out of the parsed body, and exact compares the text with a record rebuilt by the
 * writer. Both classes keep the tag as a string_view, so the tag's storage must outlive them.
 */
#include "canonical_record.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <unordered_set>

#include "quillmar_core/canonical.hpp"
#include "quillmar_core/utf8.hpp"

namespace quillmar::ledger {
namespace {

// Checks the strings and nesting of a value that sits at `depth` (the record object is depth 1).
void check_value(std::string_view tag, std::string_view field, const json& value, int depth) {
  // Only strings and containers are checked. Depth rises by one for each nested array or object,
  // so a field's top-level container is depth 2 and the container at depth 128 is refused; 127
  // nested levels pass.
  switch (value.type()) {
    case json::value_t::string:
      if (!is_valid_utf8(value.get_ref<const std::string&>())) {
        refuse(tag, std::string(field) + " holds text that is not valid UTF-8");
      }
      return;
    case json::value_t::array:
    case json::value_t::object:
      if (depth + 1 > kMaxRecordDepth) refuse(tag, std::string(field) + " is nested too deeply");
      if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
          // Object keys are emitted as strings too, so they get the same UTF-8 check as values.
          if (!is_valid_utf8(key)) refuse(tag, std::string(field) + " holds a key that is not valid UTF-8");
          check_value(tag, field, member, depth + 1);
        }
      } else {
        for (const auto& item : value) check_value(tag, field, item, depth + 1);
      }
      return;
    // Numbers, booleans and null carry no text or nesting to check.
    default:
      return;
  }
}

std::string canonical_string(std::string_view text) {
  std::string out;
  // The two extra bytes are for the quotes; escapes can grow the string past this reservation.
  out.reserve(text.size() + 2);
  append_canonical_string(out, text);
  return out;
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept { return quillmar::is_valid_utf8(text); }

bool is_digest(std::string_view text) noexcept {
  constexpr std::string_view prefix = "sha256:";
  // The total length must be 71, and uppercase hex digits are refused.
  if (text.size() != prefix.size() + 64 || text.substr(0, prefix.size()) != prefix) return false;
  return std::all_of(text.begin() + prefix.size(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Always throws, with the message formed as "tag: message".
void refuse(std::string_view tag, std::string_view message) {
  std::string text(tag);
  text += ": ";
  text += message;
  throw std::invalid_argument(text);
}

// Splitting tracks string and bracket state so that commas inside strings or nested containers
// stay in their item. Items are not trimmed or parsed: `[1,[2,3],"a,b"]` gives `1`, `[2,3]` and
// `"a,b"`, and `[ ]` gives one item holding a space.
std::vector<std::string_view> split_array(std::string_view text) {
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') {
    throw std::invalid_argument("not a JSON array");
  }
  std::vector<std::string_view> items;
  const std::string_view inner = text.substr(1, text.size() - 2);
  if (inner.empty()) return items;
  int depth = 0;
  bool in_string = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    const char c = inner[i];
    if (in_string) {
      if (c == '\\') {
        // A backslash skips the next character, so an escaped quote does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      items.push_back(inner.substr(start, i - start));
      start = i + 1;
    }
  }
  // The text after the last top-level comma is the final item, which is empty when the array ends
  // in a comma.
  items.push_back(inner.substr(start));
  return items;
}

// ---- RecordWriter ----

void RecordWriter::refuse(std::string_view message) const { ledger::refuse(tag_, message); }

void RecordWriter::add(std::string_view field, std::string canonical_value) {
  members_.emplace_back(field, std::move(canonical_value));
}

void RecordWriter::text(std::string_view field, std::string_view value) {
  if (!is_valid_utf8(value)) refuse(std::string(field) + " is not valid UTF-8");
  add(field, canonical_string(value));
}

void RecordWriter::required_text(std::string_view field, std::string_view value) {
  if (value.empty()) refuse(std::string(field) + " must not be empty");
  text(field, value);
}

void RecordWriter::optional_text(std::string_view field, const std::optional<std::string>& value) {
  if (value) text(field, *value);
}

void RecordWriter::digest(std::string_view field, std::string_view value) {
  // An empty value is allowed here, while required_digest refuses it.
  if (!value.empty() && !is_digest(value)) refuse(std::string(field) + " must be a sha256: digest");
  add(field, canonical_string(value));
}

void RecordWriter::required_digest(std::string_view field, std::string_view value) {
  if (value.empty()) refuse(std::string(field) + " must not be empty");
  digest(field, value);
}

void RecordWriter::optional_digest(std::string_view field, const std::optional<std::string>& value) {
  // A present value must be a non-empty digest, which is stricter than digest's rule for a bare
  // value.
  if (value) required_digest(field, *value);
}

// Every entry must be a full digest, with no empty entries. The duplicate check keys on views into
// `values`, and entries are written in the order given, not sorted.
void RecordWriter::digest_list(std::string_view field, const std::vector<std::string>& values, bool unique) {
  std::string out = "[";
  std::unordered_set<std::string_view> seen;
  for (const auto& value : values) {
    if (!is_digest(value)) refuse(std::string(field) + " must hold sha256: digests");
    if (unique && !seen.insert(value).second) refuse(std::string(field) + " holds " + value + " twice");
    if (out.size() > 1) out.push_back(',');
    append_canonical_string(out, value);
  }
  out.push_back(']');
  add(field, std::move(out));
}

void RecordWriter::count(std::string_view field, std::uint64_t value) {
  // The cap is the largest signed 64-bit value, so readers can store any count as a signed
  // integer.
  if (value > kMaxSequence) refuse(std::string(field) + " is larger than 2^63 - 1");
  add(field, std::to_string(value));
}

void RecordWriter::integer(std::string_view field, std::int64_t value) { add(field, std::to_string(value)); }

void RecordWriter::flag(std::string_view field, bool value) { add(field, value ? "true" : "false"); }

// The member's name is written, not its number, so the order of `names` decides which value each
// stored name maps back to.
void RecordWriter::enumeration(std::string_view field, EnumNames names, unsigned value) {
  if (value >= names.size()) refuse(std::string(field) + " is not a member (" + std::to_string(value) + ")");
  add(field, canonical_string(names[value]));
}

void RecordWriter::value(std::string_view field, const json& value) {
  check_value(tag_, field, value, 1);
  std::string out;
  append_canonical_json(out, value);
  add(field, std::move(out));
}

void RecordWriter::optional_value(std::string_view field, const std::optional<json>& value) {
  if (value) this->value(field, *value);
}

RecordWriter::Sealed RecordWriter::seal() {
  // "record" and "v" are added as ordinary members so they sort with the fields.
  add("record", canonical_string(tag_));
  add("v", "1");
  std::sort(members_.begin(), members_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  auto join = [&](const std::string* id) {
    // The reservation is an estimate: braces, plus quotes, colon and comma per member, plus room
    // for the id. Escaped characters can exceed it.
    std::size_t size = 2 + (id ? id->size() + 8 : 0);
    for (const auto& [field, value] : members_) size += field.size() + value.size() + 4;
    std::string out;
    out.reserve(size);
    out.push_back('{');
    bool id_written = id == nullptr;
    for (const auto& [field, value] : members_) {
      // The id goes before the first field whose name sorts after "id", which keeps all keys in
      // sorted order. For example, with content, kind and v, it lands between content and kind.
      if (!id_written && field > std::string_view("id")) {
        out += "\"id\":";
        append_canonical_string(out, *id);
        out.push_back(',');
        id_written = true;
      }
      append_canonical_string(out, field);
      out.push_back(':');
      out += value;
      out.push_back(',');
    }
    // When every field sorts before "id", the id is written last.
    if (!id_written) {
      out += "\"id\":";
      append_canonical_string(out, *id);
      out.push_back(',');
    }
    // The last comma becomes the closing brace. members_ always holds at least "record" and "v"
    // here.
    out.back() = '}';
    return out;
  };
  Sealed sealed;
  // The id is the digest of the text without "id". The stored text then repeats that body with the
  // id added, so a reader can recompute the id from the fields.
  sealed.id = sha256_digest(join(nullptr));
  sealed.text = join(&sealed.id);
  // The size limit is checked on the final text, including the id.
  if (sealed.text.size() > kMaxRecordBytes) refuse("canonical text is larger than 16 MiB");
  return sealed;
}

// ---- RecordReader ----

RecordReader::RecordReader(std::string_view text, std::string_view tag)
    : tag_(tag), body_(parse_canonical_record_text(text, tag, kMaxRecordBytes, kMaxRecordDepth)) {
  // The tag must be a string equal to the one this reader expects, so a record of another kind is
  // refused before any field is read.
  const json& record = json_member(body_, "record");
  if (!record.is_string() || record.get_ref<const std::string&>() != tag_) {
    refuse("text is not a " + std::string(tag_) + " record");
  }
  const json& version = json_member(body_, "v");
  // Only an unsigned 1 passes, so 1.0 or "1" are refused.
  if (!version.is_number_unsigned() || version.get<std::uint64_t>() != 1) refuse("unknown record version");
  // The id is read at construction so that require_exact can compare it with the id sealed from
  // the rebuilt record.
  id_ = text_of_id();
}

std::string RecordReader::text_of_id() {
  json& id = member("id");
  if (!id.is_string()) refuse("id must be a string");
  return id.get<std::string>();
}

void RecordReader::refuse(std::string_view message) const { ledger::refuse(tag_, message); }

json* RecordReader::find(std::string_view field) {
  auto it = body_.find(field);
  return it == body_.end() ? nullptr : &*it;
}

json& RecordReader::member(std::string_view field) {
  json* found = find(field);
  if (!found) refuse("text has no member " + std::string(field));
  return *found;
}

std::string RecordReader::text(std::string_view field) {
  json& value = member(field);
  if (!value.is_string()) refuse(std::string(field) + " must be a string");
  // The string is moved out of the parsed body, so each field is meant to be read once.
  return std::move(value.get_ref<std::string&>());
}

std::optional<std::string> RecordReader::optional_text(std::string_view field) {
  // An absent field gives nullopt, while a present non-string field is still refused by text.
  if (!find(field)) return std::nullopt;
  return text(field);
}

std::vector<std::string> RecordReader::text_list(std::string_view field) {
  json& value = member(field);
  if (!value.is_array()) refuse(std::string(field) + " must be a list");
  std::vector<std::string> out;
  out.reserve(value.size());
  for (auto& item : value) {
    if (!item.is_string()) refuse(std::string(field) + " must hold strings");
    out.push_back(std::move(item.get_ref<std::string&>()));
  }
  return out;
}

std::uint64_t RecordReader::count(std::string_view field) {
  const json& value = member(field);
  if (!value.is_number_unsigned()) refuse(std::string(field) + " must be a non-negative integer");
  return value.get<std::uint64_t>();
}

std::int32_t RecordReader::int32(std::string_view field) {
  const json& value = member(field);
  constexpr auto low = std::numeric_limits<std::int32_t>::min();
  constexpr auto high = std::numeric_limits<std::int32_t>::max();
  // Non-negative numbers come through the unsigned branch and negative ones through the signed
  // branch. For example, 2147483647 and -5 pass, while 2147483648 and 1.5 are refused.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= static_cast<std::uint64_t>(high)) {
    return static_cast<std::int32_t>(value.get<std::uint64_t>());
  }
  if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() >= low &&
      value.get<std::int64_t>() <= high) {
    return static_cast<std::int32_t>(value.get<std::int64_t>());
  }
  refuse(std::string(field) + " must be a 32-bit integer");
}

bool RecordReader::flag(std::string_view field) {
  const json& value = member(field);
  if (!value.is_boolean()) refuse(std::string(field) + " must be true or false");
  return value.get<bool>();
}

unsigned RecordReader::enumeration(std::string_view field, EnumNames names) {
  const json& value = member(field);
  // The lookup is a linear search by name; a non-string or an unknown name is refused.
  if (value.is_string()) {
    const auto& name = value.get_ref<const std::string&>();
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (name == names[i]) return static_cast<unsigned>(i);
    }
  }
  refuse(std::string(field) + " is not a member name");
}

json RecordReader::value(std::string_view field) { return std::move(member(field)); }

std::optional<json> RecordReader::optional_value(std::string_view field) {
  json* found = find(field);
  if (!found) return std::nullopt;
  return std::move(*found);
}

void RecordReader::require_exact(std::string_view given, const std::string& sealed_id,
                                 const std::string& sealed_text) const {
  // The id stored in the text must equal the digest sealed from the rebuilt fields. The text
  // itself must then match the rebuilt canonical text.
  if (id_ != sealed_id) refuse("id does not match the record's content");
  require_canonical_text(given, sealed_text, tag_);
}

}  // namespace quillmar::ledger
