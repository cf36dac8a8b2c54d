/*
 * Checks UTF-8 against the well-formed byte ranges, which rule out overlong forms, surrogates and
 * values past U+10FFFF, and shortens text to a byte limit. sequence_length measures one sequence.
 * invalid_utf8_offset walks the text with it, and bounded_utf8 copies the text, replacing each bad
 * byte, then cuts on a sequence boundary and appends a marker.
 */
#include "quillmar_core/utf8.hpp"

#include <algorithm>

namespace quillmar {
namespace {

// Written in place of each byte that starts no well-formed sequence in bounded_utf8.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the well-formed sequence at the start of `text`, or 0 when it is ill-formed.
std::size_t sequence_length(std::string_view text) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // E0 needs a second byte of at least A0, which rules out overlong three-byte forms.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // F0 with a second byte of at least 90 rules out overlong four-byte forms, and F4 capped at 8F
    // stops at U+10FFFF.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text is ill-formed, and this check keeps the reads
  // below in range.
  if (text.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  return length;
}

}  // namespace

// For "a\xC3", index 1 starts a two-byte sequence with no second byte, so 1 is returned; fully
// valid text gives npos.
std::size_t invalid_utf8_offset(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = sequence_length(text.substr(i));
    if (length == 0) return i;
    i += length;
  }
  return std::string_view::npos;
}

bool is_valid_utf8(std::string_view text) noexcept { return invalid_utf8_offset(text) == std::string_view::npos; }

std::string bounded_utf8(std::string_view text, std::size_t max_bytes, std::string_view marker) {
  // Dropping a marker longer than the limit keeps max_bytes - marker.size() from wrapping below
  // zero.
  if (marker.size() > max_bytes) marker = {};
  std::string out;
  out.reserve(std::min(text.size(), max_bytes) + kReplacement.size());
  // The copy stops only once the output passes the limit, so one extra sequence may be appended;
  // the reserve above leaves room for it.
  for (std::size_t i = 0; i < text.size() && out.size() <= max_bytes;) {
    const std::size_t length = sequence_length(text.substr(i));
    if (length == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  if (out.size() <= max_bytes) return out;
  // Backs past continuation bytes (10xxxxxx) so that no sequence is split. With max_bytes 5,
  // marker "..." and text "abcdefg", the copy stops at "abcdef", cut is 2, and the result is
  // "ab...".
  std::size_t cut = max_bytes - marker.size();
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  out += marker;
  return out;
}

}  // namespace quillmar
