#pragma once
// Checking and repairing UTF-8 text.
#include <cstddef>
#include <string>
#include <string_view>

namespace quillmar {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

// The offset of the first byte that does not start a well-formed sequence, or npos for valid UTF-8.
std::size_t invalid_utf8_offset(std::string_view text) noexcept;

// `text` as valid UTF-8 of at most `max_bytes` bytes: every ill-formed sequence becomes U+FFFD, and
// a longer text is cut at a character boundary and ends with `marker` (which fits in max_bytes).
std::string bounded_utf8(std::string_view text, std::size_t max_bytes, std::string_view marker = "\n[truncated]");

}  // namespace quillmar
