#pragma once
// Canonical, digest-identified records: the text is canonical_json of
// {"record": tag, "v": 1, <fields>, "id"}, where `id` is canonical_digest of the same object
// without "id".
#include <string>
#include <string_view>

#include "quillmar_core/json.hpp"

namespace quillmar {

// Largest canonical text parse accepts, and the deepest nesting of its JSON.
constexpr std::size_t kMaxCanonicalTextBytes = 16u << 20;
constexpr int kMaxCanonicalDepth = 128;

struct SealedRecord {
  std::string id;
  std::string text;
};

// Starts a record's body: {"record": tag, "v": 1}. Append the fields with json_append_member.
json record_body(std::string_view tag);

// The id and canonical text of `body` (a record_body with its fields, without "id"). Throws
// std::invalid_argument for a value that has no canonical form or a string that is not UTF-8.
SealedRecord seal_record(const json& body);

// Parses a record's text and checks its frame: at most kMaxCanonicalTextBytes of valid JSON nested
// at most kMaxCanonicalDepth deep, an object whose "record" is `tag`, whose "v" is 1 and whose
// "id" is the digest of the rest. Returns the object without "record", "v" and "id". The caller
// rebuilds the record from the fields and compares its canonical text with `text`, so only exact
// canonical bytes are accepted. Throws std::invalid_argument.
json open_record(std::string_view text, std::string_view tag);

// Members of a parsed record for rebuilding it; each throws std::invalid_argument naming the
// record tag and the member when the member is missing or of another JSON type.
class RecordFields {
 public:
  RecordFields(const json& fields, std::string_view tag) : fields_(fields), tag_(tag) {}
  const std::string& string(std::string_view key) const;
  std::uint64_t unsigned_integer(std::string_view key) const;
  bool boolean(std::string_view key) const;
  const json& array(std::string_view key) const;
  const json& object(std::string_view key) const;
  const json& any(std::string_view key) const;
  [[noreturn]] void fail(std::string_view key, std::string_view problem) const;

 private:
  const json& fields_;
  std::string tag_;
};

}  // namespace quillmar
