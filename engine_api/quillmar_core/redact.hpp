#pragma once
// Removing secrets (API keys, passwords, tokens, connection strings) and tracebacks from text that
// may quote them, such as a server's error reply or an exception raised by Python code.
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar {

// Fragments of a secret at least this long count as the secret.
inline constexpr std::size_t kMinSecretFragment = 8;

// `text` with every run of bytes that consists of fragments of `secret` of at least
// kMinSecretFragment bytes replaced by `mask`. A secret shorter than that is no secret (a placeholder
// such as "none" or "EMPTY" that local servers take) and changes nothing. Redact before shortening a
// text, so that a cut cannot split the secret.
std::string redact_secret(std::string_view text, std::string_view secret, std::string_view mask = "[redacted]");

// `text` with the credentials it quotes replaced by `mask`, every other byte kept:
//   - the value of a setting whose name (lower case, without '_', '-', '.') ends in password, passwd,
//     pwd, secret, apikey, access/refresh/auth/session/security token, sessionid, privatekey,
//     secretkey, passphrase, credential(s) or cookie, or a URL query's sig or ...signature; written
//     `name=value`, `name==value`, `name: value`, quoted (also with the value on a later line, as
//     Python bytes b'...', or with escaped quotes inside a JSON string), or after "<name>
//     provided:". After `name:`, an unquoted word or a count below 1000 that prose follows is kept,
//     and so is a word saying what is wrong (required, missing, invalid, ...); so is a path from
//     '/' or '~' as the value of PWD itself, the working directory;
//   - the value of a setting whose name merely ends in key or token, or of a ["name", "value"] list
//     pair, only when it looks like a credential (a known key prefix, >= 8 characters mixing letters
//     and digits, or >= 16 mixing lower case with inner upper case; no spaces); a header's value
//     in a list pair also when it holds a space or '=';
//   - authorization, proxy-authorization and cookie headers, to the end of their line (an escaped
//     line break or the end of the JSON string, after an escaped line break);
//   - the credential after "Bearer" or "Basic";
//   - a private key's PEM block, from its BEGIN line to its END line or the end of the text;
//   - the password (or the lone user name) in a URL's user information (`scheme://user:pw@host`),
//     also one holding an unencoded '/', '?' or '#';
//   - keys with a known prefix: sk-, sk_live_, sk_test_, rk_live_, ghp_, gho_, ghu_, ghs_, ghr_,
//     github_pat_, glpat-, xoxb-, xoxp-, xoxa-, xoxr-, xoxs-, xapp-, AKIA, ASIA, AIza, hf_, npm_,
//     pypi-, and JSON web tokens (eyJ...).
// Linear in the length of `text`.
std::string redact_credentials(std::string_view text, std::string_view mask = "[redacted]");

// `text` without the tracebacks an error raised in Python carries: pybind11's "\n\nAt:\n" frame
// list and Python's "Traceback (most recent call last):" frames (indented by spaces or tabs), so
// "Type: message" remains. Lines may end in "\n" or "\r\n", or in the same written as escapes (a
// traceback quoted in a JSON body).
std::string strip_traceback(std::string_view text);

// The most of an error text that the engine hands out as data (events, hook payloads, receipts,
// program failures), once redacted.
inline constexpr std::size_t kMaxErrorTextBytes = 16 * 1024;

// The form in which every error text that comes from outside input (a server's reply, an exception
// raised by caller code) is stored or returned: a NUL shown as \0 (as shown_text does, so that a
// reader of a C string keeps what follows it) and ill-formed UTF-8 as U+FFFD, the traceback stripped,
// each of `secrets` (the caller's configured key or token) redacted with its fragments, every
// credential shape masked, and the rest cut at kMaxErrorTextBytes (at a character boundary, "..."
// following).
std::string redact_error_text(std::string_view text, std::initializer_list<std::string_view> secrets = {});
std::string redact_error_text(std::string_view text, const std::vector<std::string>& secrets);

// The most of an error text from outside (a server's message or body, a peer's error) that the
// engine keeps, once redacted.
inline constexpr std::size_t kMaxOutsideErrorBytes = 300;

// The form in which an error text from outside is raised or kept: redact_error_text of `text` as valid
// UTF-8 (ill-formed sequences become U+FFFD); a text longer than kMaxOutsideErrorBytes is cut there,
// at a character boundary, and "..." follows. Redaction reads the whole text, so a cut cannot split
// a secret.
std::string outside_error_text(std::string_view text, std::initializer_list<std::string_view> secrets = {});
std::string outside_error_text(std::string_view text, const std::vector<std::string>& secrets);

// At most `max_bytes` of `text`, cut at a UTF-8 character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace quillmar
