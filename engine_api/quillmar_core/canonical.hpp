#pragma once
// Canonical JSON text, digests and identifiers shared by checkpoints, records and cache keys.
#include <cstdint>
#include <string>
#include <string_view>

#include "quillmar_core/json.hpp"

namespace quillmar {

// Object keys sorted by their UTF-8 bytes, no whitespace, integers as digits, doubles in shortest
// round-trip form, minimal string escaping. Throws std::invalid_argument for NaN or infinities,
// JsonDepthError for a value nested deeper than kMaxJsonWalkDepth.
std::string canonical_json(const json& value);

// canonical_json(value) and the canonical form of one string, appended to `out`.
void append_canonical_json(std::string& out, const json& value);
void append_canonical_string(std::string& out, std::string_view text);

// "sha256:" followed by 64 lowercase hex digits of the SHA-256 of `bytes`.
std::string sha256_digest(std::string_view bytes);

// sha256_digest(canonical_json(value)).
std::string canonical_digest(const json& value);

// A time-ordered UUID (version 7) in its 36-character text form.
std::string uuid_v7();

// Milliseconds since the Unix epoch.
std::int64_t now_ms();

}  // namespace quillmar
