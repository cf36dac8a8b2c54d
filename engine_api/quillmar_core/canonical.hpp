#pragma once
// Canonical JSON text, digests and identifiers shared by checkpoints, records and cache keys.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "quillmar_core/json.hpp"

struct evp_md_ctx_st;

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

// Receives canonical text piece by piece.
using CanonicalSink = std::function<void(std::string_view)>;

// canonical_json(value), or the canonical form of one string, handed to `sink` in pieces of about
// 64 KiB, so the whole text never exists at once. No piece ends inside a character's UTF-8 sequence
// (each is cut before a byte that is not a continuation byte). `depth` is the level `value` sits at;
// write_canonical_json returns the deepest level of brackets reached (`depth` when there are none).
std::size_t write_canonical_json(const json& value, const CanonicalSink& sink, std::size_t depth = 0);
void write_canonical_string(std::string_view text, const CanonicalSink& sink);

// "sha256:" followed by 64 lowercase hex digits of the SHA-256 of `bytes`.
std::string sha256_digest(std::string_view bytes);

// sha256_digest of the bytes added to it, in the order added.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void add(std::string_view bytes);
  // The digest of what was added; the stream is spent.
  std::string finish();

 private:
  evp_md_ctx_st* context_ = nullptr;
};

// sha256_digest(canonical_json(value)), hashed as it is written: the text never exists whole.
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
// sha256_digest of the canonical text of the object `record` without its member `skip`, after the
// checks check_canonical_record_text makes on that text (refused as it refuses), the text written and
// hashed piece by piece: it never exists whole.
std::string checked_canonical_record_digest(const json& record, std::string_view skip, std::string_view what,
                                            std::size_t max_bytes, std::size_t max_depth);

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
