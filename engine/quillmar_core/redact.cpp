#include "quillmar_core/redact.hpp"

#include <cstdint>
#include <cstring>
#include <optional>
#include <unordered_set>
#include <vector>

#include "quillmar_core/errors.hpp"
#include "quillmar_core/utf8.hpp"

namespace quillmar {
namespace {

static_assert(kMinSecretFragment == sizeof(std::uint64_t), "fragments are compared as 64-bit words");

std::uint64_t word_at(std::string_view text, std::size_t at) {
  std::uint64_t word = 0;
  std::memcpy(&word, text.data() + at, sizeof word);
  return word;
}

// The length of the line break that starts at `at`: "\n" or "\r\n", or the same written as JSON or
// Python escapes (a traceback quoted inside a server's JSON body); 0 when none starts there.
std::size_t line_break_at(std::string_view text, std::size_t at) {
  const std::string_view rest = text.substr(at);
  if (rest.substr(0, 1) == "\n") return 1;
  if (rest.substr(0, 2) == "\r\n" || rest.substr(0, 2) == "\\n") return 2;
  return rest.substr(0, 4) == "\\r\\n" ? 4 : 0;
}

// Where the line that starts at `at` ends, its line break included.
std::size_t next_line(std::string_view text, std::size_t at) {
  for (std::size_t i = at; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r' && text[i] != '\\') continue;
    if (const std::size_t length = line_break_at(text, i)) return i + length;
  }
  return text.size();
}

// The end of the frame lines (indented by spaces or tabs) that start at `at`.
std::size_t frames_end(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) at = next_line(text, at);
  return at;
}

// The start of the two line breaks (a blank line) that end at `at`, if they do.
std::optional<std::size_t> blank_line_before(std::string_view text, std::size_t at) {
  std::size_t start = at;
  for (int breaks = 0; breaks < 2; ++breaks) {
    std::size_t length = 0;
    for (std::size_t candidate : {1, 2, 4}) {
      if (start >= candidate && line_break_at(text, start - candidate) == candidate) length = candidate;
    }
    if (length == 0) return std::nullopt;
    start -= length;
  }
  return start;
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

std::string strip_traceback(std::string_view text) {
  // pybind11's frame list follows a blank line ("\n\nAt:\n  /a.py(3): f"); Python's follows its
  // header and ends at the unindented "Type: message" line. Each part of the text is read once.
  constexpr std::string_view kAt = "At:", kTraceback = "Traceback (most recent call last):";
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = 0; at < text.size();) {
    const char c = text[at];
    std::size_t start = at, header = 0;
    if (c == 'A' && text.substr(at, kAt.size()) == kAt) {
      const auto blank = blank_line_before(text, at);
      if (blank && *blank >= from) {
        start = *blank;
        header = kAt.size();
      }
    } else if (c == 'T' && text.substr(at, kTraceback.size()) == kTraceback) {
      header = kTraceback.size();
    }
    const std::size_t length = header ? line_break_at(text, at + header) : 0;
    if (length == 0) {
      ++at;
      continue;
    }
    out.append(text.substr(from, start - from));
    from = at = frames_end(text, at + header + length);
  }
  out.append(text.substr(from));
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  return out;
}

namespace {

// The form of an error text handed out: at most kMaxErrorTextBytes, cut at a character boundary.
std::string bounded_error_text(std::string text) {
  if (text.size() <= kMaxErrorTextBytes) return text;
  return std::string(utf8_prefix(text, kMaxErrorTextBytes)) + "...";
}

}  // namespace

std::string redact_error_text(std::string_view text, std::initializer_list<std::string_view> secrets) {
  std::string out = strip_traceback(shown_text(text));
  for (std::string_view secret : secrets) {
    if (!secret.empty()) out = redact_secret(out, secret);
  }
  return bounded_error_text(redact_credentials(out));
}

std::string redact_error_text(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out = strip_traceback(shown_text(text));
  for (const auto& secret : secrets) {
    if (!secret.empty()) out = redact_secret(out, secret);
  }
  return bounded_error_text(redact_credentials(out));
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
