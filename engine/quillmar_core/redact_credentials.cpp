// Finding the credentials a text quotes. Every scan is one pass, or a few, over the text: each part
// of the text is read a bounded number of times whatever it holds (a run of separators once, a value
// once, a name only back to the separator before it), so a long hostile text costs no more than a
// plain one of the same length.
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillmar_core/redact.hpp"

namespace quillmar {
namespace {

using Span = std::pair<std::size_t, std::size_t>;  // [begin, end) of a value to mask

bool lower_letter(char c) { return c >= 'a' && c <= 'z'; }
bool upper_letter(char c) { return c >= 'A' && c <= 'Z'; }
bool letter(char c) { return lower_letter(c) || upper_letter(c); }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool alnum(char c) { return letter(c) || digit(c); }
bool name_char(char c) { return alnum(c) || c == '_' || c == '-' || c == '.'; }
bool key_char(char c) { return alnum(c) || c == '_' || c == '-'; }
bool token_char(char c) { return key_char(c) || c == '.' || c == '~' || c == '+' || c == '/' || c == '='; }
bool base64_char(char c) { return alnum(c) || c == '+' || c == '/' || c == '='; }
bool space(char c) { return c == ' ' || c == '\t'; }
bool blank(char c) { return space(c) || c == '\n' || c == '\r'; }
bool quote(char c) { return c == '"' || c == '\''; }
char lower(char c) { return upper_letter(c) ? static_cast<char>(c - 'A' + 'a') : c; }

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

bool starts_with_lowered(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (lower(text[at + i]) != word[i]) return false;
  return true;
}

// ---- keys with a known prefix ---------------------------------------------------------------------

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

// The end of the key `shape` that starts at `at`, if one does.
std::optional<std::size_t> key_end(std::string_view text, std::size_t at, const KeyPrefix& shape) {
  if (text.substr(at, shape.prefix.size()) != shape.prefix) return std::nullopt;
  std::size_t i = at + shape.prefix.size();
  while (i < text.size() && (key_char(text[i]) || (shape.dotted && text[i] == '.'))) ++i;
  if (i - at - shape.prefix.size() < kMinKeyTail) return std::nullopt;
  return i;
}

bool known_key(std::string_view value) {
  return std::any_of(kKeyPrefixes.begin(), kKeyPrefixes.end(),
                     [&](const KeyPrefix& shape) { return key_end(value, 0, shape).has_value(); });
}

void prefixed_keys(std::string_view text, std::vector<Span>& out) {
  for (const auto& shape : kKeyPrefixes) {
    for (std::size_t at = text.find(shape.prefix); at != std::string_view::npos; at = text.find(shape.prefix, at + 1)) {
      // Inside a longer word (or a later segment of a dotted token) the prefix is no prefix.
      if (at > 0 && (key_char(text[at - 1]) || (shape.dotted && text[at - 1] == '.'))) continue;
      if (auto end = key_end(text, at, shape)) {
        out.push_back({at, *end});
        at = *end - 1;
      }
    }
  }
}

// ---- what a credential looks like -----------------------------------------------------------------

// A value that reads as a credential rather than a word or a number: a key with a known prefix, at
// least 8 characters mixing letters with digits, or at least 16 mixing lower with inner upper case
// letters (base64 or base62 text); never anything with a space in it.
bool credential_looking(std::string_view value) {
  bool letters = false, digits = false, lowers = false, inner_upper = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (blank(c)) return false;
    letters = letters || letter(c);
    digits = digits || digit(c);
    lowers = lowers || lower_letter(c);
    inner_upper = inner_upper || (i > 0 && upper_letter(c));
  }
  if (value.size() >= 8 && letters && digits) return true;
  if (value.size() >= 16 && lowers && inner_upper) return true;
  return known_key(value);
}

// The base64 text after "Basic": a credential unless it reads as a word. Without digits it must
// have a base64 length (a multiple of 4), so "Basic AuthenticationRequired" stays.
bool basic_credential(std::string_view value) {
  if (value.size() < 8) return false;
  const bool letters = std::any_of(value.begin(), value.end(), letter);
  if ((letters && std::any_of(value.begin(), value.end(), digit)) || known_key(value)) return true;
  const bool inner_upper = std::any_of(value.begin() + 1, value.end(), upper_letter);
  const bool symbols = value.find_first_of("+/=") != std::string_view::npos;
  return value.size() % 4 == 0 && (inner_upper || symbols);
}

// The word after "Bearer": a credential when it has 16 characters or more, is dotted like a token
// ("abc.def.ghi") or looks like a credential otherwise; a short word of prose ("bearer token
// expired") is none.
bool bearer_credential(std::string_view value) {
  if (value.size() >= 16 || credential_looking(value)) return true;
  for (std::size_t i = 1; i + 1 < value.size(); ++i)
    if (value[i] == '.' && key_char(value[i - 1]) && key_char(value[i + 1])) return true;
  return false;
}

// ---- named settings --------------------------------------------------------------------------------

// Names (lower case, without '_', '-' and '.') whose value is a credential whatever it looks like.
constexpr std::array<std::string_view, 17> kSecretNames{
    "password",   "passwd",        "pwd",          "secret",       "apikey",     "accesstoken",
    "refreshtoken", "authtoken",   "sessiontoken", "securitytoken", "sessionid", "privatekey",
    "secretkey",  "passphrase",    "credential",   "credentials",  "cookie"};
// Headers whose whole value (to the end of the line) is a credential.
constexpr std::array<std::string_view, 4> kCredentialHeaders{"authorization", "proxy-authorization", "cookie",
                                                             "set-cookie"};
// Words between a credential's name and its value: "API key provided: ...".
constexpr std::array<std::string_view, 4> kFillers{"provided", "given", "supplied", "used"};

enum class NameKind {
  None,
  Secret,       // the value is hidden (unless it is the start of prose)
  MaybeSecret,  // a name that merely ends in key or token: the value is hidden if it looks like a credential
  Header,       // the value is hidden to the end of its line
};

struct Name {
  std::string_view text;
  bool quoted = false;    // written as a quoted string: a JSON or Python key or list item
  bool escaped = false;   // inside a JSON string: its quotes escaped (\"name\") or after an escape (\n)
  bool in_query = false;  // a URL's query parameter
  bool in_url = false;    // a URL's user name (`scheme://name:password@`), which a URL scan covers
};

NameKind classify(const Name& name) {
  std::string squeezed;
  for (char c : name.text) {
    if (c != '_' && c != '-' && c != '.') squeezed.push_back(lower(c));
  }
  std::string lowered;
  for (char c : name.text) lowered.push_back(lower(c));
  if (std::find(kCredentialHeaders.begin(), kCredentialHeaders.end(), lowered) != kCredentialHeaders.end())
    return NameKind::Header;
  for (auto secret : kSecretNames)
    if (ends_with(squeezed, secret)) return NameKind::Secret;
  if (name.in_query && (squeezed == "sig" || ends_with(squeezed, "signature"))) return NameKind::Secret;
  if (ends_with(squeezed, "key") || ends_with(squeezed, "token")) return NameKind::MaybeSecret;
  return NameKind::None;
}

bool escape_letter(char c) { return c == 'n' || c == 'r' || c == 't'; }

// The name whose closing quote (maybe escaped, as in a JSON string quoted in a JSON body) or last
// character is just before `i`.
Name name_ending_at(std::string_view text, std::size_t i) {
  const bool closed = i > 0 && quote(text[i - 1]);
  const char closing = closed ? text[i - 1] : '\0';
  const bool escaped = closed && i > 1 && text[i - 2] == '\\';
  if (closed) i -= escaped ? 2 : 1;
  const std::size_t stop = i;
  while (i > 0 && name_char(text[i - 1])) --i;
  // "\r\nAuthorization" written as escapes: the name starts after the escape's letter.
  const bool after_escape = i > 0 && text[i - 1] == '\\' && stop - i > 1 && escape_letter(text[i]);
  if (after_escape) ++i;
  Name name{text.substr(i, stop - i)};
  name.quoted = closed && i > 0 && text[i - 1] == closing && (!escaped || (i > 1 && text[i - 2] == '\\'));
  name.escaped = escaped || after_escape;
  name.in_query = !closed && i > 0 && (text[i - 1] == '?' || text[i - 1] == '&');
  name.in_url = !closed && i >= 3 && text.substr(i - 3, 3) == "://";
  return name;
}

// The name that ends at `end` (exclusive), skipping back over spaces and one closing quote. A quoted
// name may stand on an earlier line (JSON or Python written with the separator on its own line).
Name name_before(std::string_view text, std::size_t end) {
  std::size_t i = end;
  while (i > 0 && space(text[i - 1])) --i;
  std::size_t line_start = i;
  while (line_start > 0 && blank(text[line_start - 1])) --line_start;
  if (line_start < i && line_start > 0 && quote(text[line_start - 1])) {
    Name name = name_ending_at(text, line_start);
    if (name.quoted) return name;
  }
  return name_ending_at(text, i);
}

// A value that reads as a constant rather than a credential: null, a boolean, yes or no.
bool is_literal(std::string_view value) {
  constexpr std::array<std::string_view, 6> kLiterals{"null", "none", "true", "false", "yes", "no"};
  if (value.size() > 5) return false;
  std::string lowered;
  for (char c : value) lowered.push_back(lower(c));
  return std::find(kLiterals.begin(), kLiterals.end(), lowered) != kLiterals.end();
}

// Whether a placeholder in parentheses starts at `at`, such as "(empty)" or "(not set)": letters and
// spaces on one line.
bool placeholder_at(std::string_view text, std::size_t at) {
  if (at >= text.size() || text[at] != '(') return false;
  std::size_t i = at + 1;
  while (i < text.size() && (letter(text[i]) || space(text[i]))) ++i;
  return i > at + 1 && i < text.size() && text[i] == ')';
}

// Whether prose goes on after a value that ends at `end`: another word follows on the line, maybe
// after an opening parenthesis or backquote, that is not itself a setting's name ("must be at least
// ...", "invalid (expected ...)", but not "abc accessToken=...").
bool prose_follows(std::string_view text, std::size_t end) {
  std::size_t i = end;
  if (i >= text.size() || !space(text[i])) return false;
  while (i < text.size() && space(text[i])) ++i;
  if (i < text.size() && (text[i] == '(' || text[i] == '`')) ++i;
  const std::size_t word = i;
  while (i < text.size() && name_char(text[i])) ++i;
  if (i == word || !letter(text[word])) return false;
  while (i < text.size() && space(text[i])) ++i;
  return i >= text.size() || (text[i] != ':' && text[i] != '=');
}

struct Value {
  Span span;
  bool quoted;
};

// The length of the opening of a quoted string at `at`: a quote, an escaped one (\" inside a JSON
// string), or a quote after a Python string prefix (b'...', rb"..."); 0 when none starts there.
std::size_t opening_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return 0;
  if (quote(text[at])) return 1;
  if (text[at] == '\\') return at + 1 < text.size() && quote(text[at + 1]) ? 2 : 0;
  const auto prefix = [](char c) { return lower(c) == 'b' || lower(c) == 'r' || lower(c) == 'u'; };
  std::size_t i = at;
  while (i < text.size() && i - at < 2 && prefix(text[i])) ++i;
  return i > at && i < text.size() && quote(text[i]) ? i - at + 1 : 0;
}

// Whether a line ends at `i`: a line break, or one written as an escape (\n, \r).
bool line_end(std::string_view text, std::size_t i) {
  return text[i] == '\n' || text[i] == '\r' ||
         (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'n' || text[i + 1] == 'r'));
}

// The value that starts at `at` (after the separator and the spaces that follow it). A header's
// value is the rest of its line, quoted parts included (inside a JSON string, up to the string's
// end), unless the header is a quoted member name with a quoted value (JSON, Python).
std::optional<Value> value_at(std::string_view text, std::size_t at, NameKind kind, const Name& name) {
  std::size_t i = at;
  if (i >= text.size()) return std::nullopt;
  const std::size_t opening = opening_at(text, i);
  if (opening && (kind != NameKind::Header || name.quoted)) {
    const char closing = text[i + opening - 1];
    const bool escaped = opening == 2 && text[i] == '\\';
    i += opening;
    const std::size_t begin = i;
    if (escaped) {
      // Inside the escaped string its own escapes are doubled: \\\" is a quote it holds, \\\\ a
      // backslash.
      while (i < text.size() && text[i] != '\n') {
        const bool inner_escape =
            text.compare(i, 3, "\\\\\\") == 0 && i + 3 < text.size() && (text[i + 3] == closing || text[i + 3] == '\\');
        if (inner_escape) {
          i += 4;
        } else if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == closing) {
          break;
        } else {
          ++i;
        }
      }
    } else {
      while (i < text.size() && text[i] != closing && text[i] != '\n') i += text[i] == '\\' ? 2 : 1;
    }
    i = std::min(i, text.size());
    if (i == begin) return std::nullopt;
    return Value{{begin, i}, true};
  }
  const std::size_t begin = i;
  if (kind == NameKind::Header) {
    while (i < text.size() && !line_end(text, i) && !(name.escaped && text[i] == '"' && text[i - 1] != '\\')) ++i;
    while (i > begin && space(text[i - 1])) --i;
  } else {
    if (text[i] == '{' || text[i] == '[') return std::nullopt;
    while (i < text.size() && !space(text[i]) && !quote(text[i]) && text[i] != ',' && text[i] != ';' &&
           text[i] != '&' && text[i] != '}' && text[i] != ')' && text[i] != ']' && text[i] != '>' &&
           text[i] != '\n' && text[i] != '\r')
      ++i;
  }
  if (i == begin || is_literal(text.substr(begin, i - begin))) return std::nullopt;
  return Value{{begin, i}, false};
}

// Words that say what is wrong with a setting rather than give its value: "password: required",
// "the cookie: expired".
constexpr std::array<std::string_view, 11> kStatusWords{"required", "missing", "invalid", "incorrect",
                                                        "expired",  "empty",   "wrong",   "rejected",
                                                        "revoked",  "unset",   "unknown"};

bool status_word(std::string_view value) {
  if (!value.empty() && (value.back() == '.' || value.back() == '!')) value.remove_suffix(1);
  if (value.size() > 9) return false;
  std::string lowered;
  for (char c : value) lowered.push_back(lower(c));
  return std::find(kStatusWords.begin(), kStatusWords.end(), lowered) != kStatusWords.end();
}

// Whether the value of a setting named `name` (of kind `kind`) is hidden. `colon` tells a "name:
// value" separator (where prose may follow the name) from "name=value"; `pair` a list's ["name",
// "value"].
bool hides(std::string_view text, const Value& value, const Name& name, NameKind kind, bool colon, bool pair) {
  const std::string_view content = text.substr(value.span.first, value.span.second - value.span.first);
  // PWD names the working directory in a shell's environment: "PWD=/srv/app", "pwd: ~/src".
  if (name.text.size() == 3 && starts_with_lowered(name.text, 0, "pwd") && (content[0] == '/' || content[0] == '~'))
    return false;
  if (colon && !value.quoted && !pair && status_word(content)) return false;
  // A header's value in a list pair, ('authorization', 'Token ...'), is a scheme and its credential
  // or a cookie's settings; a list of header names has none.
  if (pair && kind == NameKind::Header)
    return credential_looking(content) || content.find_first_of(" =") != std::string_view::npos;
  if (pair || kind == NameKind::MaybeSecret) return credential_looking(content);
  if (kind == NameKind::Header || value.quoted || !colon) return true;
  // A word, or a count below 1000 ("password: 12 characters minimum"), that prose follows.
  const bool word = std::all_of(content.begin(), content.end(), letter) ||
                    (content.size() <= 3 && std::all_of(content.begin(), content.end(), digit));
  return !(word && prose_follows(text, value.span.second));
}

// The setting whose separator (':', '=', or ',' between list items) starts at `at`: its value's
// span goes to `out` when it is hidden. Returns where the scan goes on: past the separator, or past
// the value, which is read once whether it is hidden or not.
std::size_t setting_at(std::string_view text, std::size_t at, std::vector<Span>& out) {
  const char c = text[at];
  const bool pair = c == ',';
  std::size_t after = at + 1;  // past a separator such as "==" or ":=", or a longer run of them
  while (!pair && after < text.size() && (text[after] == ':' || text[after] == '=')) ++after;
  if (c == ':' && text.substr(at + 1, 2) == "//") return at + 1;  // a URL's scheme
  const bool colon = c == ':' && text.substr(at, after - at).find('=') == std::string_view::npos;
  const Name name = name_before(text, at);
  if (name.text.empty() || name.in_url || (pair && !name.quoted)) return after;
  NameKind kind = classify(name);
  const std::string_view filler = name.text;
  if (!name.quoted && std::any_of(kFillers.begin(), kFillers.end(), [&](std::string_view word) {
        return filler.size() == word.size() && starts_with_lowered(filler, 0, word);
      })) {
    const NameKind named = classify(name_before(text, static_cast<std::size_t>(filler.data() - text.data())));
    if (named == NameKind::Secret || named == NameKind::MaybeSecret) kind = NameKind::Secret;
  }
  if (kind == NameKind::None) return after;
  // In a JSON or Python document the value may stand on a later line.
  std::size_t i = after;
  while (i < text.size() && (name.quoted ? blank(text[i]) : space(text[i]))) ++i;
  if (pair && !opening_at(text, i)) return after;
  if (colon && placeholder_at(text, i)) return after;  // "passphrase: (empty) is not allowed"
  const auto value = value_at(text, i, kind, name);
  if (!value) return after;
  if (hides(text, *value, name, kind, colon, pair)) out.push_back(value->span);
  return std::max(after, value->span.second);
}

// Values of named settings: `name=value`, `name: value`, quoted names and values, "<name> provided:
// value", and ["name", "value"] pairs in a list.
void settings(std::string_view text, std::vector<Span>& out) {
  for (std::size_t at = 0; at < text.size();) {
    const char c = text[at];
    at = c == ':' || c == '=' || c == ',' ? setting_at(text, at, out) : at + 1;
  }
}

// ---- shapes hidden wherever they stand -------------------------------------------------------------

// The credential after the authentication schemes "Bearer" and "Basic".
void scheme_credentials(std::string_view text, std::vector<Span>& out) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (lower(text[at]) != 'b' || (at > 0 && name_char(text[at - 1]))) continue;
    const bool bearer = starts_with_lowered(text, at, "bearer");
    if (!bearer && !starts_with_lowered(text, at, "basic")) continue;
    std::size_t i = at + (bearer ? 6 : 5);
    if (i >= text.size() || !space(text[i])) continue;
    while (i < text.size() && space(text[i])) ++i;
    const std::size_t begin = i;
    while (i < text.size() && (bearer ? token_char(text[i]) : base64_char(text[i]))) ++i;
    const std::string_view credential = text.substr(begin, i - begin);
    if (bearer ? bearer_credential(credential) : basic_credential(credential)) out.push_back({begin, i});
    at = i - 1;
  }
}

// A PEM block of a private key, from its BEGIN line to its END line (or to the end of a cut text).
void private_key_blocks(std::string_view text, std::vector<Span>& out) {
  constexpr std::string_view kBegin = "-----BEGIN ", kEnd = "-----END ", kDashes = "-----";
  const auto label_end = [&](std::size_t i) {
    while (i < text.size() && (upper_letter(text[i]) || digit(text[i]) || text[i] == ' ')) ++i;
    return i;
  };
  for (std::size_t at = text.find(kBegin); at != std::string_view::npos; at = text.find(kBegin, at + 1)) {
    const std::size_t label = at + kBegin.size();
    const std::size_t close = label_end(label);
    if (text.substr(close, kDashes.size()) != kDashes ||
        text.substr(label, close - label).find("PRIVATE KEY") == std::string_view::npos)
      continue;
    const std::size_t end_line = text.find(kEnd, close);
    if (end_line == std::string_view::npos) {
      out.push_back({at, text.size()});
      return;
    }
    std::size_t end = label_end(end_line + kEnd.size());
    if (text.substr(end, kDashes.size()) == kDashes) end += kDashes.size();
    out.push_back({at, end});
    at = end - 1;
  }
}

bool url_end(char c) { return space(c) || quote(c) || c == '\n' || c == '\r' || c == '<' || c == '>'; }

// Whether `authority` (what precedes a URL's first '/', '?' or '#') reads as a user and an unencoded
// password that goes on past that character ("user:pa/ss@host"), rather than a host and its port.
bool cut_user_information(std::string_view authority) {
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos || authority.front() == '[') return false;
  const std::string_view port = authority.substr(colon + 1);
  return !std::all_of(port.begin(), port.end(), digit);
}

void url_user_information(std::string_view text, std::vector<Span>& out) {
  for (std::size_t at = text.find("://"); at != std::string::npos; at = text.find("://", at + 3)) {
    const std::size_t begin = at + 3;
    std::size_t i = begin;
    std::size_t last_at = std::string::npos;
    while (i < text.size() && text[i] != '/' && text[i] != '?' && text[i] != '#' && !url_end(text[i])) {
      if (text[i] == '@') last_at = i;
      ++i;
    }
    if (last_at == std::string::npos && i > begin && i < text.size() && !url_end(text[i]) &&
        cut_user_information(text.substr(begin, i - begin))) {
      // The password holds a '/', '?' or '#': the user information ends at the last '@' before the
      // URL does (or the next URL starts, so that no part of the text is read twice over).
      while (i < text.size() && !url_end(text[i]) && text.substr(i, 3) != "://") {
        if (text[i] == '@') last_at = i;
        ++i;
      }
    }
    if (last_at == std::string::npos || last_at == begin) continue;
    const std::size_t colon = text.substr(begin, last_at - begin).find(':');
    const std::size_t secret = colon == std::string::npos ? begin : begin + colon + 1;
    if (secret < last_at) out.push_back({secret, last_at});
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

}  // namespace

std::string redact_credentials(std::string_view text, std::string_view mask) {
  std::vector<Span> spans;
  settings(text, spans);
  scheme_credentials(text, spans);
  private_key_blocks(text, spans);
  url_user_information(text, spans);
  prefixed_keys(text, spans);
  return masked(text, std::move(spans), mask);
}

}  // namespace quillmar
