/*
 * Turns text and values that come from a script into diagnostic fields of bounded size.
 * one_line_text walks a text one character at a time: character_length finds the width of each
 * UTF-8 character, and append_shown writes it with control and line-breaking characters escaped.
 * When the byte budget would run out, it falls back to the last cut that still leaves room for a
 * cut note. bounded_witness estimates a witness's JSON size with rough_json_size and replaces one
 * that is too large by a short note. error_diagnostic and warning_diagnostic send every location
 * and message through one_line_text and every witness through bounded_witness.
 */
#include "diagnostics.hpp"

#include <algorithm>

#include "quillmar_core/json.hpp"
#include "quillmar_core/utf8.hpp"

namespace quillmar::program {

namespace {

// The bytes of the well-formed UTF-8 character at the start of `text`, or 0 for an ill-formed one.
std::size_t character_length(std::string_view text) {
  // Requires a non-empty `text`. A stray continuation byte (0x80 to 0xBF) as the lead falls into
  // the two-byte class, then fails the validity check, so it yields 0.
  const auto lead = static_cast<unsigned char>(text[0]);
  const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (length == 1) return 1;
  if (text.size() < length || !is_valid_utf8(text.substr(0, length))) return 0;
  return length;
}

// How the character of `length` bytes at the start of `text` is shown on one line.
void append_shown(std::string& out, std::string_view text, std::size_t length) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto escape = [&](unsigned code) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
  };
  // Length 0 shows one replacement character, and the caller then steps over a single byte, so
  // each ill-formed byte gets its own U+FFFD.
  if (length == 0) {
    out += "\xEF\xBF\xBD";  // U+FFFD for an ill-formed byte
    return;
  }
  const auto c = static_cast<unsigned char>(text[0]);
  if (length == 1) {
    if (c == '\0') out += "\\0";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7F) escape(c);
    else out += static_cast<char>(c);
    return;
  }
  const auto next = static_cast<unsigned char>(text[1]);
  // C2 80 to C2 9F encode U+0080 to U+009F, whose code equals the second byte, so that byte is
  // escaped as it is.
  if (length == 2 && c == 0xC2 && next <= 0x9F) {
    escape(next);  // U+0080 to U+009F
  } else if (length == 3 && c == 0xE2 && next == 0x80 &&
             (static_cast<unsigned char>(text[2]) == 0xA8 || static_cast<unsigned char>(text[2]) == 0xA9)) {
    // E2 80 A8 gives 0x2000 + 0xA8 - 0x80 = 0x2028, and A9 gives 0x2029.
    escape(0x2000u + static_cast<unsigned char>(text[2]) - 0x80u);  // U+2028, U+2029
  } else {
    out.append(text.substr(0, length));
  }
}

// A JSON text's length, roughly (strings and keys by their bytes), for deciding whether to keep it.
std::uint64_t rough_json_size(const json& value, std::size_t depth) {
  // A string counts its bytes plus two quotes. An array counts two brackets plus one separator per
  // item. An object member counts its key plus four (quotes, colon, separator). Any other value
  // counts 24. Escapes are not counted.
  switch (value.type()) {
    case json::value_t::string: return value.get_ref<const std::string&>().size() + 2;
    case json::value_t::array: {
      enter_json_level(depth + 1);
      std::uint64_t size = 2;
      for (const auto& item : value) size += rough_json_size(item, depth + 1) + 1;
      return size;
    }
    case json::value_t::object: {
      enter_json_level(depth + 1);
      std::uint64_t size = 2;
      for (const auto& [key, item] : value.items()) size += key.size() + 4 + rough_json_size(item, depth + 1);
      return size;
    }
    default: return 24;
  }
}

}  // namespace

std::string one_line_text(std::string_view text, std::size_t max_bytes, std::uint64_t more_characters) {
  constexpr std::size_t kNoteRoom = 48;  // " [cut: 18446744073709551615 more characters]"
  std::string out;
  out.reserve(std::min(text.size(), max_bytes));
  std::size_t kept_out = 0, kept_in = 0;  // the last cut that leaves room for the note
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t length = character_length(text.substr(i));
    const std::size_t before = out.size();
    append_shown(out, text.substr(i), length);
    // A character whose shown form would pass max_bytes is dropped whole, so the output never ends
    // in the middle of a character or of an escape.
    if (out.size() > max_bytes) {
      out.resize(before);
      break;
    }
    // An ill-formed byte (length 0) still moves the walk on by one.
    i += length ? length : 1;
    // Only positions that leave kNoteRoom bytes free are remembered, so the note always fits after
    // cutting back to one of them.
    if (out.size() + kNoteRoom <= max_bytes) {
      kept_out = out.size();
      kept_in = i;
    }
  }
  // Example: with max_bytes 50 and a text of 100 bytes of 'a', kept_out and kept_in stop at 2 and
  // the loop breaks at 50, giving "aa [cut: 98 more characters]". A nonzero more_characters adds
  // the note even when all of text fits.
  if (i == text.size() && more_characters == 0) return out;
  out.resize(kept_out);
  std::uint64_t more = more_characters;
  // Characters are counted by their non-continuation bytes, so each ill-formed lead byte counts as
  // one.
  for (std::size_t k = kept_in; k < text.size(); ++k)
    more += (static_cast<unsigned char>(text[k]) & 0xC0) != 0x80;
  out += " [cut: " + std::to_string(more) + " more characters]";
  return out;
}

json bounded_witness(json witness) {
  const std::uint64_t size = rough_json_size(witness, 0);
  // The estimate decides. A witness over the bound is not shortened but replaced by one string
  // that names its rough size.
  if (size <= kMaxDiagnosticTextBytes) return witness;
  return json("[cut: a value of about " + std::to_string(size) + " bytes]");
}

std::string script_location(const std::string& source_id, std::uint32_t line) {
  return one_line_text(line ? source_id + ":" + std::to_string(line) : source_id);
}

std::string document_location(const std::string& source_id, const std::string& path) {
  return one_line_text(source_id + "#" + path);
}

Diagnostic error_diagnostic(std::string code, std::uint8_t phase, std::string source_id, std::string location,
                            std::string message, json witness) {
  Diagnostic d;
  d.severity = kSeverityError;
  d.code = std::move(code);
  d.phase = phase;
  d.source_id = std::move(source_id);
  d.location = one_line_text(location);
  d.message = one_line_text(message);
  d.witness = bounded_witness(std::move(witness));
  return d;
}

Diagnostic warning_diagnostic(std::string code, std::uint8_t phase, std::string source_id, std::string location,
                              std::string message, json witness) {
  Diagnostic d = error_diagnostic(std::move(code), phase, std::move(source_id), std::move(location),
                                  std::move(message), std::move(witness));
  // The warning is built through error_diagnostic, so it is bounded the same way; only the
  // severity differs.
  d.severity = kSeverityWarning;
  return d;
}

}  // namespace quillmar::program
