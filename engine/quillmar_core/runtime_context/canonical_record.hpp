#pragma once
// Writing and reading the canonical text of ledger records:
//   {"record": <tag>, "v": 1, <fields>, "id": <digest of the object without "id">}
// in the engine's canonical JSON. Every check failure is std::invalid_argument naming the record.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmar_core/json.hpp"

namespace quillmar::ledger {

constexpr std::size_t kMaxRecordBytes = std::size_t{16} << 20;
constexpr int kMaxRecordDepth = 128;
constexpr std::uint64_t kMaxSequence = 0x7FFFFFFFFFFFFFFFull;

bool is_valid_utf8(std::string_view text) noexcept;
// "sha256:" followed by 64 lowercase hex digits.
bool is_digest(std::string_view text) noexcept;

[[noreturn]] void refuse(std::string_view tag, std::string_view message);

// The element texts of a JSON array text, split at its top-level commas without parsing them;
// std::invalid_argument when `text` is not bracketed as an array.
std::vector<std::string_view> split_array(std::string_view text);

// Names of an enumeration's members, indexed by value.
using EnumNames = std::span<const char* const>;

class RecordWriter {
 public:
  explicit RecordWriter(std::string_view tag) : tag_(tag) {}

  void text(std::string_view field, std::string_view value);
  void required_text(std::string_view field, std::string_view value);
  void optional_text(std::string_view field, const std::optional<std::string>& value);
  // Empty, or a digest.
  void digest(std::string_view field, std::string_view value);
  void required_digest(std::string_view field, std::string_view value);
  void optional_digest(std::string_view field, const std::optional<std::string>& value);
  void digest_list(std::string_view field, const std::vector<std::string>& values, bool unique);
  void count(std::string_view field, std::uint64_t value);
  void integer(std::string_view field, std::int64_t value);
  void flag(std::string_view field, bool value);
  void enumeration(std::string_view field, EnumNames names, unsigned value);
  // Any JSON value: strings valid UTF-8, nesting within the record's depth limit.
  void value(std::string_view field, const json& value);
  void optional_value(std::string_view field, const std::optional<json>& value);

  [[noreturn]] void refuse(std::string_view message) const;

  struct Sealed {
    std::string id;
    std::string text;
  };
  Sealed seal();

 private:
  void add(std::string_view field, std::string canonical_value);

  std::string_view tag_;
  std::vector<std::pair<std::string_view, std::string>> members_;  // field, canonical value
};

class RecordReader {
 public:
  // Size, nesting depth, JSON syntax, the tag and the version.
  RecordReader(std::string_view text, std::string_view tag);

  std::string text(std::string_view field);
  std::optional<std::string> optional_text(std::string_view field);
  std::vector<std::string> text_list(std::string_view field);
  std::uint64_t count(std::string_view field);
  std::int32_t int32(std::string_view field);
  bool flag(std::string_view field);
  unsigned enumeration(std::string_view field, EnumNames names);
  json value(std::string_view field);
  std::optional<json> optional_value(std::string_view field);

  // `record` (rebuilt from this text through create) when `given` carries its id and is exactly its
  // canonical text; otherwise refused.
  template <class Record>
  Record exact(std::string_view given, Record record) const {
    require_exact(given, record.id(), record.canonical_text());
    return record;
  }

  [[noreturn]] void refuse(std::string_view message) const;

 private:
  json* find(std::string_view field);
  json& member(std::string_view field);
  std::string text_of_id();
  void require_exact(std::string_view given, const std::string& sealed_id, const std::string& sealed_text) const;

  std::string_view tag_;
  json body_;
  std::string id_;
};

}  // namespace quillmar::ledger
