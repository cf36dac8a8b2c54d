#include "quillmar_core/redact.hpp"

#include <cstdint>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "quillmar_core/utf8.hpp"

namespace quillmar {
namespace {

static_assert(kMinSecretFragment == sizeof(std::uint64_t), "fragments are compared as 64-bit words");

std::uint64_t word_at(std::string_view text, std::size_t at) {
  std::uint64_t word = 0;
  std::memcpy(&word, text.data() + at, sizeof word);
  return word;
}

// `text` without each `header` and the indented lines that follow it.
std::string without_blocks(std::string_view text, std::string_view header) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find(header); at != std::string_view::npos; at = text.find(header, from)) {
    out.append(text.substr(from, at - from));
    std::size_t end = at + header.size();
    while (end < text.size() && text[end] == ' ') {
      const std::size_t line_end = text.find('\n', end);
      end = line_end == std::string_view::npos ? text.size() : line_end + 1;
    }
    from = end;
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace

std::string redact_secret(std::string_view text, std::string_view secret, std::string_view mask) {
  if (secret.size() < kMinSecretFragment) return std::string(text);
  std::unordered_set<std::uint64_t> fragments;
  for (std::size_t at = 0; at + kMinSecretFragment <= secret.size(); ++at) fragments.insert(word_at(secret, at));

  // Bytes covered by some fragment of the secret.
  std::vector<bool> covered(text.size(), false);
  bool any = false;
  for (std::size_t at = 0; at + kMinSecretFragment <= text.size(); ++at) {
    if (!fragments.count(word_at(text, at))) continue;
    any = true;
    for (std::size_t i = at; i < at + kMinSecretFragment; ++i) covered[i] = true;
  }
  if (!any) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (!covered[i]) {
      out.push_back(text[i++]);
      continue;
    }
    out.append(mask);
    while (i < text.size() && covered[i]) ++i;
  }
  return out;
}

std::string strip_traceback(std::string_view input) {
  std::string text = without_blocks(without_blocks(input, "\n\nAt:\n"), "Traceback (most recent call last):\n");
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string redact_error_text(std::string_view text, std::initializer_list<std::string_view> secrets) {
  std::string out = strip_traceback(text);
  for (std::string_view secret : secrets) {
    if (!secret.empty()) out = redact_secret(out, secret);
  }
  return redact_credentials(out);
}

std::string redact_error_text(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out = strip_traceback(text);
  for (const auto& secret : secrets) {
    if (!secret.empty()) out = redact_secret(out, secret);
  }
  return redact_credentials(out);
}

namespace {

std::string outside_excerpt(const std::string& redacted) {
  std::string text = bounded_utf8(redacted, std::string::npos);
  if (text.size() <= kMaxOutsideErrorBytes) return text;
  return std::string(utf8_prefix(text, kMaxOutsideErrorBytes)) + "...";
}

}  // namespace

std::string outside_error_text(std::string_view text, std::initializer_list<std::string_view> secrets) {
  return outside_excerpt(redact_error_text(text, secrets));
}

std::string outside_error_text(std::string_view text, const std::vector<std::string>& secrets) {
  return outside_excerpt(redact_error_text(text, secrets));
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // Back off continuation bytes (10xxxxxx) so the cut falls before a character's first byte.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace quillmar
