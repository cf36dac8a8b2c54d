/*
 * Seals JSON bodies into self-identifying records and opens them again. seal_record checks that
 * every string and key is UTF-8, takes the canonical digest of the body as its id, and writes the
 * body plus id in canonical form. open_record reverses this: it parses under size and depth
 * limits, checks the tag, version 1 and that the digest of the members other than id equals id,
 * then returns the remaining members. RecordFields reads typed members from such a body and throws
 * invalid_argument messages that name the tag and key.
 */
#include "quillmar_core/canonical_record.hpp"

#include <stdexcept>

#include "quillmar_core/canonical.hpp"
#include "quillmar_core/utf8.hpp"

namespace quillmar {
namespace {

// Recurses through arrays and objects, checking keys as well as string values; numbers, booleans
// and null pass.
void require_utf8(const json& value) {
  switch (value.type()) {
    case json::value_t::string:
      if (!is_valid_utf8(value.get_ref<const std::string&>()))
        throw std::invalid_argument("record text is not valid UTF-8");
      break;
    case json::value_t::array:
      for (const auto& item : value) require_utf8(item);
      break;
    case json::value_t::object:
      for (const auto& [key, member] : value.items()) {
        if (!is_valid_utf8(key)) throw std::invalid_argument("record text is not valid UTF-8");
        require_utf8(member);
      }
      break;
    default: break;
  }
}

}  // namespace

json record_body(std::string_view tag) {
  json body = json::object();
  json_append_member(body, "record", std::string(tag));
  json_append_member(body, "v", 1);
  return body;
}

// The id is taken before "id" is added, so it covers every other member, "record" and "v"
// included; open_record recomputes over the same set.
SealedRecord seal_record(const json& body) {
  require_utf8(body);
  SealedRecord sealed;
  sealed.id = canonical_digest(body);
  json with_id = body;
  json_append_member(with_id, "id", sealed.id);
  sealed.text = canonical_json(with_id);
  return sealed;
}

json open_record(std::string_view text, std::string_view tag) {
  const std::string what(tag);
  if (text.size() > kMaxCanonicalTextBytes)
    throw std::invalid_argument(what + ": canonical text is larger than 16 MiB");
  json parsed;
  try {
    // The parser calls this at each event with the current depth. Its invalid_argument is not a
    // json::exception, so it passes the catch below unchanged.
    json::parser_callback_t limit = [&](int depth, json::parse_event_t, json&) {
      if (depth > kMaxCanonicalDepth)
        throw std::invalid_argument(what + ": canonical text nests deeper than " + std::to_string(kMaxCanonicalDepth));
      return true;
    };
    parsed = json::parse(text.begin(), text.end(), limit);
  } catch (const json::exception& error) {
    throw std::invalid_argument(what + ": canonical text is not valid JSON: " + error.what());
  }
  if (!parsed.is_object()) throw std::invalid_argument(what + ": canonical text must be a JSON object");
  if (json_member(parsed, "record") != tag) throw std::invalid_argument(what + ": canonical text is not a " + what);
  const json& version = json_member(parsed, "v");
  // A float such as 1.0 is refused; only an integer 1 is accepted.
  if (!version.is_number_integer() || version.get<std::int64_t>() != 1)
    throw std::invalid_argument(what + ": unsupported record version");
  const json& id = json_member(parsed, "id");
  if (!id.is_string()) throw std::invalid_argument(what + ": canonical text has no id");
  json body = parsed;
  body.erase("id");
  // The check uses the parsed content, not the bytes of text, so spacing or member order in text
  // does not affect it.
  if (canonical_digest(body) != id.get<std::string>())
    throw std::invalid_argument(what + ": id does not match the record's content");
  // "record" and "v" are removed only now, because they were part of what the id covers.
  body.erase("record");
  body.erase("v");
  return body;
}

// Throws in every case, which is what lets the getters below return right after calling it; tag
// plan and key steps give "plan: member 'steps' must be an array".
void RecordFields::fail(std::string_view key, std::string_view problem) const {
  throw std::invalid_argument(tag_ + ": member '" + std::string(key) + "' " + std::string(problem));
}

const std::string& RecordFields::string(std::string_view key) const {
  const json& value = json_member(fields_, key);
  if (!value.is_string()) fail(key, "must be a string");
  return value.get_ref<const std::string&>();
}

std::uint64_t RecordFields::unsigned_integer(std::string_view key) const {
  const json& value = json_member(fields_, key);
  if (!value.is_number_unsigned()) fail(key, "must be a non-negative integer");
  return value.get<std::uint64_t>();
}

bool RecordFields::boolean(std::string_view key) const {
  const json& value = json_member(fields_, key);
  if (!value.is_boolean()) fail(key, "must be a boolean");
  return value.get<bool>();
}

const json& RecordFields::array(std::string_view key) const {
  const json& value = json_member(fields_, key);
  if (!value.is_array()) fail(key, "must be an array");
  return value;
}

const json& RecordFields::object(std::string_view key) const {
  const json& value = json_member(fields_, key);
  if (!value.is_object()) fail(key, "must be an object");
  return value;
}

// Refuses a non-object field set or an absent key, then accepts a value of any type.
const json& RecordFields::any(std::string_view key) const {
  if (!fields_.is_object() || fields_.find(key) == fields_.end()) fail(key, "is missing");
  return json_member(fields_, key);
}

}  // namespace quillmar
