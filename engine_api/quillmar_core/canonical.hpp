#pragma once
// Canonical JSON text, digests and identifiers shared by checkpoints, records and cache keys.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quillmar_core/json.hpp"

namespace quillmar {

// Object keys sorted by their UTF-8 bytes, no whitespace, integers as digits, doubles in shortest
// round-trip form, minimal string escaping. Throws std::invalid_argument for NaN or infinities,
// JsonDepthError for a value nested deeper than kMaxJsonWalkDepth.
std::string canonical_json(const json& value);

// canonical_json(value).size(), without making the text. Throws as canonical_json does.
std::size_t canonical_json_size(const json& value);

// canonical_json(value) and the canonical form of one string, appended to `out`.
void append_canonical_json(std::string& out, const json& value);
void append_canonical_string(std::string& out, std::string_view text);

// The size of the canonical form of one string (quotes and escapes included), without making it.
std::size_t canonical_string_size(std::string_view text) noexcept;

// "sha256:" followed by 64 lowercase hex digits of the SHA-256 of `bytes`.
std::string sha256_digest(std::string_view bytes);

// sha256_digest(canonical_json(value)).
std::string canonical_digest(const json& value);

// The reading shared by every content-addressed record, whose text must be exactly its canonical
// form. Checked before anything is parsed: at most `max_bytes`, valid UTF-8, one object's braces
// with no whitespace outside strings, brackets nested at most `max_depth` deep (the record object is
// depth 1). Every refusal is std::invalid_argument "<what>: <reason>".
json parse_canonical_record_text(std::string_view text, std::string_view what, std::size_t max_bytes,
                                 std::size_t max_depth);
// The checks parse_canonical_record_text makes before it parses, alone: for a writer that must not
// write a text its reader would refuse.
void check_canonical_record_text(std::string_view text, std::string_view what, std::size_t max_bytes,
                                 std::size_t max_depth);

// std::invalid_argument "<what>: text is not in canonical form" unless `given` is `canonical` byte
// for byte (catches repeated keys, other key orders, escapes and number forms).
void require_canonical_text(std::string_view given, std::string_view canonical, std::string_view what);

// A time-ordered UUID (version 7) in its 36-character text form.
std::string uuid_v7();

// Fills `out` from the kernel's random source. Takes no lock a fork could leave held in the child (as
// OpenSSL's generator may be when another thread used it at the fork). Throws std::runtime_error when
// the source fails.
void system_random_bytes(unsigned char* out, std::size_t size);

// 64 random bits from the calling thread's generator, seeded from the system's random source on
// first use and again in a forked child: for ids and jitter, not for secrets. Its state is a few
// bytes of thread-local storage (which the C library ends the process for when it cannot allocate it).
std::uint64_t thread_random_bits();

// Milliseconds since the Unix epoch.
std::int64_t now_ms();

}  // namespace quillmar
