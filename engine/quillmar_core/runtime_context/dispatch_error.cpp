#include "runtime_context/dispatch_error.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "quillmar_core/errors.hpp"
#include "quillmar_core/redact.hpp"
#include "quillmar_core/utf8.hpp"

namespace quillmar::dispatch_error {
namespace {

constexpr std::string_view kMask = "[redacted]";
// Scrubbing reads at most this much of a message; the kept error is far shorter.
constexpr std::size_t kMaxScrubbedBytes = 16 * 1024;

struct Keyword {
  std::string_view word;
  bool header;  // the value runs to the end of the line
  bool scheme;  // the value follows after whitespace, not after ':' or '='
};

constexpr std::array<Keyword, 10> kKeywords{{
    {"proxy-authorization", true, false},
    {"authorization", true, false},
    {"bearer", false, true},
    {"x-api-key", false, false},
    {"api-key", false, false},
    {"api_key", false, false},
    {"apikey", false, false},
    {"access_token", false, false},
    {"secret", false, false},
    {"password", false, false},
}};

bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; }
bool space(char c) { return c == ' ' || c == '\t'; }
bool quote(char c) { return c == '"' || c == '\''; }
bool token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' ||
         c == '=' || c == '-';
}
// A scheme's token is masked only when it looks like one: at least this long.
constexpr std::size_t kMinToken = 8;

// Where the value after the keyword at [at, at + word) starts, or npos when none follows.
std::size_t value_start(std::string_view text, std::size_t end, const Keyword& keyword) {
  std::size_t i = end;
  if (keyword.scheme) {
    if (i >= text.size() || !space(text[i])) return std::string_view::npos;
    while (i < text.size() && space(text[i])) ++i;
    return i < text.size() ? i : std::string_view::npos;
  }
  if (i < text.size() && quote(text[i])) ++i;
  while (i < text.size() && space(text[i])) ++i;
  if (i >= text.size() || (text[i] != ':' && text[i] != '=')) return std::string_view::npos;
  ++i;
  while (i < text.size() && (space(text[i]) || quote(text[i]))) ++i;
  return i < text.size() ? i : std::string_view::npos;
}

std::size_t value_end(std::string_view text, std::size_t start, const Keyword& keyword) {
  std::size_t i = start;
  if (keyword.scheme) {
    while (i < text.size() && token_char(text[i])) ++i;
    return i - start >= kMinToken ? i : start;
  }
  if (keyword.header) {
    while (i < text.size() && text[i] != '\n' && text[i] != '\r' && !quote(text[i])) ++i;
  } else {
    while (i < text.size() && !space(text[i]) && !quote(text[i]) && text[i] != ',' && text[i] != ';' &&
           text[i] != '&' && text[i] != '\n' && text[i] != '\r' && text[i] != '}')
      ++i;
  }
  return i;
}

}  // namespace

std::string scrub_credentials(std::string_view input) {
  std::string text(input);
  std::string lower(text.size(), '\0');
  std::transform(text.begin(), text.end(), lower.begin(), [](char c) { return std::tolower(static_cast<unsigned char>(c)); });
  for (const auto& keyword : kKeywords) {
    std::size_t from = 0;
    while ((from = lower.find(keyword.word, from)) != std::string::npos) {
      const std::size_t end = from + keyword.word.size();
      const bool whole = (from == 0 || !word_char(lower[from - 1])) && (end >= lower.size() || !word_char(lower[end]));
      const std::size_t start = whole ? value_start(text, end, keyword) : std::string::npos;
      if (start == std::string::npos) {
        from = end;
        continue;
      }
      const std::size_t stop = value_end(text, start, keyword);
      if (stop == start || text.compare(start, stop - start, kMask) == 0) {
        from = end;
        continue;
      }
      text.replace(start, stop - start, kMask);
      lower.replace(start, stop - start, kMask);
      from = start + kMask.size();
    }
  }
  return text;
}

std::string outcome_error(const std::exception_ptr& failure, std::size_t max_bytes) {
  const std::string message = exception_text(failure);
  const std::string scrubbed = scrub_credentials(utf8_prefix(message, kMaxScrubbedBytes));
  return bounded_utf8(scrubbed.empty() ? "provider call failed" : scrubbed, max_bytes, "...");
}

}  // namespace quillmar::dispatch_error
