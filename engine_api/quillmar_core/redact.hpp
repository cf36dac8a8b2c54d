#pragma once
// Removing a secret (an API key, a password, a connection string) from text that may quote it,
// such as a server's error reply.
#include <cstddef>
#include <string>
#include <string_view>

namespace quillmar {

// Fragments of a secret at least this long count as the secret.
inline constexpr std::size_t kMinSecretFragment = 8;

// `text` with every run of bytes that consists of fragments of `secret` of at least
// kMinSecretFragment bytes replaced by `mask`. A secret shorter than that is replaced only where it
// occurs whole. Redact before shortening a text, so that a cut cannot split the secret.
std::string redact_secret(std::string_view text, std::string_view secret, std::string_view mask = "[redacted]");

// At most `max_bytes` of `text`, cut at a UTF-8 character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace quillmar
