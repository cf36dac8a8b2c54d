/*
 * Checks record text that claims to be canonical, and computes a record's canonical digest under
 * size and depth limits. check_canonical_record_text runs byte-level checks (size, UTF-8, braces,
 * no whitespace outside strings, nesting) before parse_canonical_record_text parses.
 * checked_canonical_record_digest predicts the canonical size of a record minus one member,
 * refuses it if too large, then streams its text into SHA-256 while checking UTF-8 and depth.
 * Every refusal throws invalid_argument prefixed with what.
 */
#include <algorithm>
#include <stdexcept>
#include <vector>

#include "quillmar_core/canonical.hpp"
#include "quillmar_core/utf8.hpp"

namespace quillmar {
namespace {

[[noreturn]] void refuse(std::string_view what, std::string_view reason) {
  std::string message(what);
  message += ": ";
  message += reason;
  throw std::invalid_argument(message);
}

// Exact MiB multiples print as MiB: 16777216 gives "16 MiB", 1000 gives "1000 bytes".
std::string size_text(std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// Refuses whitespace outside strings and brackets nested deeper than `max_depth`, without parsing.
void scan_structure(std::string_view text, std::string_view what, std::size_t max_depth) {
  scan_json_structure(text, [&](std::size_t i, char c, std::size_t depth) {
    if (depth > max_depth) refuse(what, "text is nested deeper than " + std::to_string(max_depth) + " levels");
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      refuse(what, "text is not in canonical form: whitespace at byte " + std::to_string(i));
    }
    return true;
  });
}

}  // namespace

void check_canonical_record_text(std::string_view text, std::string_view what, std::size_t max_bytes,
                                 std::size_t max_depth) {
  // Size is checked first, so oversized text is refused before any byte is scanned.
  if (text.size() > max_bytes) refuse(what, "text is larger than " + size_text(max_bytes));
  if (const std::size_t bad = invalid_utf8_offset(text); bad != std::string_view::npos) {
    refuse(what, "text is not valid UTF-8 at byte " + std::to_string(bad));
  }
  // The empty check must come first; front() and back() need a character.
  if (text.empty() || text.front() != '{' || text.back() != '}') {
    refuse(what, "text is not in canonical form: it must begin with '{' and end with '}'");
  }
  scan_structure(text, what, max_depth);
}

std::string checked_canonical_record_digest(const json& record, std::string_view skip, std::string_view what,
                                            std::size_t max_bytes, std::size_t max_depth) {
  // A non-object gets the brace message, since its canonical text could not begin with '{'.
  if (!record.is_object()) refuse(what, "text is not in canonical form: it must begin with '{' and end with '}'");
  std::vector<const json::object_t::value_type*> members;
  for (const auto& member : record.get_ref<const json::object_t&>())
    if (member.first != skip) members.push_back(&member);
  std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  // Uses the same object formula as canonical_size, so an oversized record is refused before
  // anything is hashed.
  std::size_t size = members.empty() ? 2 : 1 + members.size();
  for (const auto* member : members)
    size += canonical_string_size(member->first) + 1 + canonical_json_size(member->second);
  if (size > max_bytes) refuse(what, "text is larger than " + size_text(max_bytes));
  // The writer puts no whitespace outside strings; what is left to check is the UTF-8 of each piece
  // (no piece ends inside a well-formed character) and the depth the writer reached.
  Sha256Stream digest;
  std::size_t written = 0;
  // Holds the offset within the whole stream (bytes already written plus the offset in the piece);
  // only the first fault is kept.
  std::size_t bad = std::string_view::npos;
  const CanonicalSink sink = [&](std::string_view piece) {
    if (bad == std::string_view::npos)
      if (const std::size_t at = invalid_utf8_offset(piece); at != std::string_view::npos) bad = written + at;
    written += piece.size();
    digest.add(piece);
  };
  // Starts at 1 for the outer object; members are written at depth 1, so a member holding an array
  // reports 2.
  std::size_t deepest = 1;
  sink("{");
  for (const auto* member : members) {
    // Keys in an object are unique, so only the first member skips its comma.
    if (member != members.front()) sink(",");
    write_canonical_string(member->first, sink);
    sink(":");
    deepest = std::max(deepest, write_canonical_json(member->second, sink, 1));
  }
  sink("}");
  // Both checks wait until the whole text has streamed; on refusal the digest is dropped.
  if (bad != std::string_view::npos) refuse(what, "text is not valid UTF-8 at byte " + std::to_string(bad));
  if (deepest > max_depth) refuse(what, "text is nested deeper than " + std::to_string(max_depth) + " levels");
  return digest.finish();
}

json parse_canonical_record_text(std::string_view text, std::string_view what, std::size_t max_bytes,
                                 std::size_t max_depth) {
  check_canonical_record_text(text, what, max_bytes, max_depth);
  try {
    return json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    // The parser quotes the bytes it stopped at, which may cut a character in two.
    refuse(what, "text is not valid JSON: " + bounded_utf8(e.what(), 1024));
  }
}

// A byte-for-byte comparison against the canonical form the caller supplies.
void require_canonical_text(std::string_view given, std::string_view canonical, std::string_view what) {
  if (given != canonical) refuse(what, "text is not in canonical form");
}

}  // namespace quillmar
