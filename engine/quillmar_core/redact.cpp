#include "quillmar_core/redact.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quillmar {
namespace {

static_assert(kMinSecretFragment == sizeof(std::uint64_t), "fragments are compared as 64-bit words");

std::uint64_t word_at(std::string_view text, std::size_t at) {
  std::uint64_t word = 0;
  std::memcpy(&word, text.data() + at, sizeof word);
  return word;
}

std::string replace_whole(std::string_view text, std::string_view secret, std::string_view mask) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(secret); !secret.empty() && at != std::string_view::npos;
       at = text.find(secret, from)) {
    out.append(text.substr(from, at - from)).append(mask);
    from = at + secret.size();
  }
  out.append(text.substr(from));
  return out;
}


// ---- credential shapes ----------------------------------------------------------------------------

using Span = std::pair<std::size_t, std::size_t>;  // [begin, end) of a value to mask

bool alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool name_char(char c) { return alnum(c) || c == '_' || c == '-' || c == '.'; }
bool key_char(char c) { return alnum(c) || c == '_' || c == '-'; }
bool token_char(char c) { return key_char(c) || c == '.' || c == '~' || c == '+' || c == '/' || c == '='; }
bool space(char c) { return c == ' ' || c == '\t'; }
bool quote(char c) { return c == '"' || c == '\''; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Settings whose last name segment ends in one of these hold credentials.
constexpr std::array<std::string_view, 7> kCredentialEndings{"token",  "key",        "secret",     "password",
                                                             "passwd", "credential", "credentials"};
// Headers whose whole value (to the end of the line) is a credential.
constexpr std::array<std::string_view, 4> kCredentialHeaders{"authorization", "proxy-authorization", "cookie",
                                                             "set-cookie"};
// Words between a credential's name and its value: "API key provided: ...".
constexpr std::array<std::string_view, 4> kFillers{"provided", "given", "supplied", "used"};

enum class NameKind { None, Setting, Header };

NameKind classify(std::string_view name) {
  const std::string lower_name = lowered(name);
  for (auto header : kCredentialHeaders)
    if (lower_name == header) return NameKind::Header;
  const std::size_t cut = lower_name.find_last_of("_-.");
  const std::string_view last = std::string_view(lower_name).substr(cut == std::string::npos ? 0 : cut + 1);
  if (last == "pwd") return NameKind::Setting;
  for (auto ending : kCredentialEndings)
    if (ends_with(last, ending)) return NameKind::Setting;
  return NameKind::None;
}

// The name that ends at `end` (exclusive), skipping back over spaces and one closing quote.
std::string_view name_before(std::string_view text, std::size_t end) {
  std::size_t i = end;
  while (i > 0 && space(text[i - 1])) --i;
  if (i > 0 && quote(text[i - 1])) --i;
  const std::size_t stop = i;
  while (i > 0 && name_char(text[i - 1])) --i;
  return text.substr(i, stop - i);
}

bool is_literal(std::string_view value) {
  return value == "null" || value == "None" || value == "true" || value == "false" || value == "True" ||
         value == "False";
}

// The value of a credential setting or header whose separator is at `at`.
std::optional<Span> value_after(std::string_view text, std::size_t at, NameKind kind) {
  std::size_t i = at + 1;
  while (i < text.size() && space(text[i])) ++i;
  if (i >= text.size()) return std::nullopt;
  if (quote(text[i])) {
    const char closing = text[i];
    const std::size_t begin = ++i;
    while (i < text.size() && text[i] != closing && text[i] != '\n') i += text[i] == '\\' ? 2 : 1;
    i = std::min(i, text.size());
    if (i == begin) return std::nullopt;
    return Span{begin, i};
  }
  const std::size_t begin = i;
  if (kind == NameKind::Header) {
    while (i < text.size() && text[i] != '\n' && text[i] != '\r' && !quote(text[i])) ++i;
    while (i > begin && space(text[i - 1])) --i;
  } else {
    if (text[i] == '{' || text[i] == '[') return std::nullopt;
    while (i < text.size() && !space(text[i]) && !quote(text[i]) && text[i] != ',' && text[i] != ';' &&
           text[i] != '&' && text[i] != '}' && text[i] != ')' && text[i] != ']' && text[i] != '>' &&
           text[i] != '\n' && text[i] != '\r')
      ++i;
  }
  if (i == begin || is_literal(text.substr(begin, i - begin))) return std::nullopt;
  return Span{begin, i};
}

void settings(std::string_view text, std::vector<Span>& out) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (c != ':' && c != '=') continue;
    if (c == ':' && text.substr(at + 1, 2) == "//") continue;  // a URL's scheme
    if (c == '=' && at + 1 < text.size() && text[at + 1] == '=') continue;
    std::string_view name = name_before(text, at);
    if (name.empty()) continue;
    const std::string lower_name = lowered(name);
    if (std::find(kFillers.begin(), kFillers.end(), lower_name) != kFillers.end()) {
      const std::size_t name_at = static_cast<std::size_t>(name.data() - text.data());
      name = name_before(text, name_at);
    }
    const NameKind kind = classify(name);
    if (kind == NameKind::None) continue;
    if (auto value = value_after(text, at, kind)) {
      out.push_back(*value);
      at = value->second - 1;
    }
  }
}

void bearer_tokens(std::string_view text, std::vector<Span>& out) {
  const std::string lower_text = lowered(text);
  constexpr std::string_view kBearer = "bearer";
  for (std::size_t at = lower_text.find(kBearer); at != std::string::npos; at = lower_text.find(kBearer, at + 1)) {
    if (at > 0 && name_char(text[at - 1])) continue;
    std::size_t i = at + kBearer.size();
    if (i >= text.size() || !space(text[i])) continue;
    while (i < text.size() && space(text[i])) ++i;
    const std::size_t begin = i;
    while (i < text.size() && token_char(text[i])) ++i;
    if (i - begin >= kMinSecretFragment) out.push_back({begin, i});
  }
}

void url_user_information(std::string_view text, std::vector<Span>& out) {
  for (std::size_t at = text.find("://"); at != std::string::npos; at = text.find("://", at + 3)) {
    const std::size_t begin = at + 3;
    std::size_t i = begin;
    std::size_t last_at = std::string::npos;
    while (i < text.size() && text[i] != '/' && text[i] != '?' && text[i] != '#' && !space(text[i]) &&
           !quote(text[i]) && text[i] != '\n' && text[i] != '\r' && text[i] != '<' && text[i] != '>') {
      if (text[i] == '@') last_at = i;
      ++i;
    }
    if (last_at == std::string::npos || last_at == begin) continue;
    const std::size_t colon = text.substr(begin, last_at - begin).find(':');
    const std::size_t secret = colon == std::string::npos ? begin : begin + colon + 1;
    if (secret < last_at) out.push_back({secret, last_at});
  }
}

struct KeyPrefix {
  std::string_view prefix;
  bool dotted;  // a JSON web token: base64url segments joined by dots
};

constexpr std::array<KeyPrefix, 24> kKeyPrefixes{{
    {"sk-", false},   {"sk_live_", false}, {"sk_test_", false}, {"rk_live_", false}, {"ghp_", false},
    {"gho_", false},  {"ghu_", false},     {"ghs_", false},     {"ghr_", false},     {"github_pat_", false},
    {"glpat-", false}, {"xoxb-", false},   {"xoxp-", false},    {"xoxa-", false},    {"xoxr-", false},
    {"xoxs-", false}, {"xapp-", false},    {"AKIA", false},     {"ASIA", false},     {"AIza", false},
    {"hf_", false},   {"npm_", false},     {"pypi-", false},    {"eyJ", true},
}};
// A prefix counts only before at least this many key characters.
constexpr std::size_t kMinKeyTail = 16;

void prefixed_keys(std::string_view text, std::vector<Span>& out) {
  for (const auto& [prefix, dotted] : kKeyPrefixes) {
    for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
      // Inside a longer word (or a later segment of a dotted token) the prefix is no prefix.
      if (at > 0 && (key_char(text[at - 1]) || (dotted && text[at - 1] == '.'))) continue;
      std::size_t i = at + prefix.size();
      while (i < text.size() && (key_char(text[i]) || (dotted && text[i] == '.'))) ++i;
      if (i - at - prefix.size() >= kMinKeyTail) out.push_back({at, i});
      at = i - 1;
    }
  }
}

std::string masked(std::string_view text, std::vector<Span> spans, std::string_view mask) {
  if (spans.empty()) return std::string(text);
  std::sort(spans.begin(), spans.end());
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t i = 0; i < spans.size();) {
    std::size_t begin = spans[i].first;
    std::size_t end = spans[i].second;
    for (++i; i < spans.size() && spans[i].first <= end; ++i) end = std::max(end, spans[i].second);
    begin = std::max(begin, from);
    out.append(text.substr(from, begin - from)).append(mask);
    from = end;
  }
  out.append(text.substr(from));
  return out;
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
  if (secret.size() < kMinSecretFragment) return replace_whole(text, secret, mask);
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

std::string redact_credentials(std::string_view text, std::string_view mask) {
  std::vector<Span> spans;
  settings(text, spans);
  bearer_tokens(text, spans);
  url_user_information(text, spans);
  prefixed_keys(text, spans);
  return masked(text, std::move(spans), mask);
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

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // Back off continuation bytes (10xxxxxx) so the cut falls before a character's first byte.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace quillmar
