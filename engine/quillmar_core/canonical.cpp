/*
 * Writes JSON values as canonical text (object members sorted by key bytes, no whitespace, quote,
 * backslash and control bytes escaped) and hashes bytes with SHA-256 through OpenSSL. A single
 * recursive walker, templated on its output, fills either one string (TextOut) or a sink fed in
 * bounded pieces (PieceOut). A second walk, canonical_size, predicts the text's length without
 * building it. canonical_digest streams pieces into a Sha256Stream, so a large value is never held
 * as one string. The file also supplies a wall-clock millisecond time, OS random bytes, a
 * per-thread generator reseeded when the fork generation changes, and version 7 UUID strings built
 * from both.
 */
#include "quillmar_core/canonical.hpp"

#include <openssl/evp.h>
#include <pthread.h>
#include <sys/random.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "quillmar_core/fork_gate.hpp"
#include "quillmar_core/library_calls.hpp"

namespace quillmar {
namespace {

// Fetched once, when the library is loaded: looking the algorithm up costs more than hashing a
// short text, and takes OpenSSL's locks, which no fork may find held (nor a first use's guard).
EVP_MD* const kSha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);

// Canonical text written into one string.
class TextOut {
 public:
  // Holds a reference, so the string must outlive the writer; text already in it is kept and
  // appended to.
  explicit TextOut(std::string& text) : text_(text) {}
  void put(char c) { text_.push_back(c); }
  void put(std::string_view part) { text_.append(part); }
  // No depth is tracked here; the empty level() only lets append_canonical be written once for
  // both outputs.
  void level(std::size_t) {}

 private:
  std::string& text_;
};

// Canonical text handed to a sink in pieces of about kPieceBytes, each cut before a byte that starts
// a character (so a check of UTF-8 piece by piece finds what it finds in the whole text).
class PieceOut {
 public:
  static constexpr std::size_t kPieceBytes = 64 << 10;
  explicit PieceOut(const CanonicalSink& sink) : sink_(sink) {}
  void put(char c) {
    // A cut happens only once the piece holds kPieceBytes (65536) and c is not a continuation byte
    // (10xxxxxx): a 0x80 arriving at 65536 bytes is still appended, and the cut waits for the next
    // lead or ASCII byte, so a piece can run a few bytes over.
    if (piece_.size() >= kPieceBytes && (static_cast<unsigned char>(c) & 0xC0) != 0x80) flush();
    piece_.push_back(c);
  }
  void put(std::string_view part) {
    // Multi-byte parts are escapes, keywords and number texts, all ASCII, so cutting before one
    // never splits a character.
    if (piece_.size() >= kPieceBytes) flush();
    piece_.append(part);
  }
  // Keeps the highest level any container reported; write_canonical_json returns it.
  void level(std::size_t depth) { deepest_ = std::max(deepest_, depth); }
  // Empty pieces are never sent. The tail stays buffered until this is called, so every writer
  // must call it after the walk.
  [[gnu::noinline]] void flush() {
    if (!piece_.empty()) sink_(piece_);
    piece_.clear();
  }
  std::size_t deepest() const { return deepest_; }

 private:
  // The caller's sink is held by reference and must outlive the writer.
  const CanonicalSink& sink_;
  std::string piece_;
  std::size_t deepest_ = 0;
};

template <typename Out>
void append_string(Out& out, std::string_view text) {
  out.put('"');
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.put('\\');
      out.put(static_cast<char>(c));
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out.put(std::string_view(buf));
    } else {
      out.put(static_cast<char>(c));
    }
  }
  out.put('"');
}

// Must match append_string byte for byte: 2 for the quotes, 2 per quote or backslash, 6 per
// control byte, 1 otherwise. For a, ", newline: 2 + 1 + 2 + 6 = 11.
std::size_t string_size(std::string_view text) noexcept {
  std::size_t size = 2;
  for (unsigned char c : text) size += c == '"' || c == '\\' ? 2 : c < 0x20 ? 6 : 1;
  return size;
}

// Scalars and the sorting of members are kept out of the recursive walk, whose frame a value nested
// kMaxJsonWalkDepth levels deep holds once per level.
template <typename Out>
[[gnu::noinline]] void append_scalar(Out& out, const json& value) {
  switch (value.type()) {
    case json::value_t::null: out.put("null"); break;
    case json::value_t::boolean: out.put(value.get<bool>() ? "true" : "false"); break;
    case json::value_t::number_integer: out.put(std::to_string(value.get<std::int64_t>())); break;
    case json::value_t::number_unsigned: out.put(std::to_string(value.get<std::uint64_t>())); break;
    // A finite double is written as nlohmann's dump of a json holding it, so number text follows
    // that library's formatting.
    case json::value_t::number_float: {
      double d = value.get<double>();
      if (!std::isfinite(d)) throw std::invalid_argument("canonical JSON cannot hold NaN or infinity");
      out.put(json(d).dump());
      break;
    }
    case json::value_t::string: append_string(out, value.get_ref<const std::string&>()); break;
    // Any remaining type is refused.
    default: throw std::invalid_argument("canonical JSON cannot hold binary values");
  }
}

// Pointers into the object, valid only while it is unchanged. Keys compare as raw bytes, which for
// UTF-8 keys is code-point order.
[[gnu::noinline]] std::vector<const std::pair<const std::string, json>*> sorted_members(const json& value) {
  std::vector<const std::pair<const std::string, json>*> members;
  members.reserve(value.size());
  for (const auto& member : value.get_ref<const json::object_t&>()) members.push_back(&member);
  std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  return members;
}

// Each container passes the level it opens, depth + 1, to enter_json_level and out.level before
// writing anything; scalars report nothing. From depth 0, the value [[1]] reaches level 2.
template <typename Out>
void append_canonical(Out& out, const json& value, std::size_t depth) {
  if (value.is_array()) {
    enter_json_level(depth + 1);
    out.level(depth + 1);
    out.put('[');
    bool first = true;
    for (const auto& item : value) {
      if (!first) out.put(',');
      first = false;
      append_canonical(out, item, depth + 1);
    }
    out.put(']');
  } else if (value.is_object()) {
    enter_json_level(depth + 1);
    out.level(depth + 1);
    out.put('{');
    bool first = true;
    for (const auto* member : sorted_members(value)) {
      if (!first) out.put(',');
      first = false;
      append_string(out, member->first);
      out.put(':');
      append_canonical(out, member->second, depth + 1);
    }
    out.put('}');
  } else {
    append_scalar(out, value);
  }
}

// Follows append_canonical's output without writing it, so member order does not matter and no
// sorting is done. A non-empty container costs 1 + n (two brackets plus n − 1 commas): [1,22]
// gives 1 + 2 + 1 + 2 = 6, and {"a":1} gives 2 + 3 + 1 (colon) + 1 = 7.
std::size_t canonical_size(const json& value, std::size_t depth) {
  switch (value.type()) {
    case json::value_t::null: return 4;
    case json::value_t::boolean: return value.get<bool>() ? 4 : 5;
    case json::value_t::number_integer: return std::to_string(value.get<std::int64_t>()).size();
    case json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>()).size();
    case json::value_t::number_float: {
      double d = value.get<double>();
      if (!std::isfinite(d)) throw std::invalid_argument("canonical JSON cannot hold NaN or infinity");
      return json(d).dump().size();
    }
    case json::value_t::string: return string_size(value.get_ref<const std::string&>());
    case json::value_t::array: {
      enter_json_level(depth + 1);
      std::size_t size = value.empty() ? 2 : 1 + value.size();
      for (const auto& item : value) size += canonical_size(item, depth + 1);
      return size;
    }
    case json::value_t::object: {
      enter_json_level(depth + 1);
      std::size_t size = value.empty() ? 2 : 1 + value.size();
      for (const auto& member : value.get_ref<const json::object_t&>())
        size += string_size(member.first) + 1 + canonical_size(member.second, depth + 1);
      return size;
    }
    default: throw std::invalid_argument("canonical JSON cannot hold binary values");
  }
}

// The result is "sha256:" plus two lowercase hex digits per byte; a 32-byte SHA-256 digest gives
// 71 characters.
std::string digest_text(const unsigned char* md, unsigned int length) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(7 + 2 * length);
  out += "sha256:";
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 0xF]);
  }
  return out;
}

}  // namespace

std::size_t canonical_json_size(const json& value) { return canonical_size(value, 0); }

std::string canonical_json(const json& value) {
  std::string text;
  TextOut out(text);
  append_canonical(out, value, 0);
  return text;
}

// Appends; whatever text already holds is left in front.
void append_canonical_json(std::string& text, const json& value) {
  TextOut out(text);
  append_canonical(out, value, 0);
}

void append_canonical_string(std::string& text, std::string_view part) {
  TextOut out(text);
  append_string(out, part);
}

// depth is the level the value sits at, so deepest() counts from there: an empty array written at
// depth 1 returns 2, and any scalar returns 0. If the walk throws, pieces already given to the
// sink stay given.
std::size_t write_canonical_json(const json& value, const CanonicalSink& sink, std::size_t depth) {
  PieceOut out(sink);
  append_canonical(out, value, depth);
  out.flush();
  return out.deepest();
}

void write_canonical_string(std::string_view text, const CanonicalSink& sink) {
  PieceOut out(sink);
  append_string(out, text);
  out.flush();
}

std::size_t canonical_string_size(std::string_view text) noexcept { return string_size(text); }

// A failed fetch of the algorithm when the library loaded (kSha256 null) ends in the same
// runtime_error as a failed digest.
std::string sha256_digest(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int length = 0;
  bool hashed = false;
  if (kSha256 != nullptr) {
    LibraryCall call;
    hashed = EVP_Digest(bytes.data(), bytes.size(), md.data(), &length, kSha256, nullptr) == 1;
  }
  if (!hashed) throw std::runtime_error("SHA-256 digest failed");
  return digest_text(md.data(), length);
}

// The context is freed here before throwing, because a destructor does not run for an object whose
// constructor threw.
Sha256Stream::Sha256Stream() {
  LibraryCall call;
  context_ = EVP_MD_CTX_new();
  if (context_ == nullptr || kSha256 == nullptr || EVP_DigestInit_ex(context_, kSha256, nullptr) != 1) {
    EVP_MD_CTX_free(context_);
    throw std::runtime_error("SHA-256 digest failed");
  }
}

Sha256Stream::~Sha256Stream() {
  LibraryCall call;
  EVP_MD_CTX_free(context_);
}

void Sha256Stream::add(std::string_view bytes) {
  LibraryCall call;
  if (EVP_DigestUpdate(context_, bytes.data(), bytes.size()) != 1) throw std::runtime_error("SHA-256 digest failed");
}

std::string Sha256Stream::finish() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int length = 0;
  {
    LibraryCall call;
    if (EVP_DigestFinal_ex(context_, md.data(), &length) != 1) throw std::runtime_error("SHA-256 digest failed");
  }
  return digest_text(md.data(), length);
}

// Gives the same result as sha256_digest(canonical_json(value)), while holding at most about one
// piece of text.
std::string canonical_digest(const json& value) {
  Sha256Stream digest;
  write_canonical_json(value, [&](std::string_view piece) { digest.add(piece); });
  return digest.finish();
}

// Wall-clock time, which can step backwards when the system clock is reset.
std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

namespace {

}  // namespace

// Short reads continue from where they stopped, and EINTR retries; any other error throws, leaving
// out partly filled.
void system_random_bytes(unsigned char* out, std::size_t size) {
  while (size > 0) {
    const ssize_t got = ::getrandom(out, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("random source failed");
    }
    out += got;
    size -= static_cast<std::size_t>(got);
  }
}

// The all-ones start makes a thread's first call seed from the OS, unless fork_generation()
// returns that value. After that, the state is reseeded whenever fork_generation() returns a value
// other than the one it was seeded under.
std::uint64_t thread_random_bits() {
  // SplitMix64 over a 64-bit state: ids need uniqueness, not secrecy.
  struct Generator {
    std::uint64_t generation = ~std::uint64_t{0};
    std::uint64_t state = 0;
  };
  thread_local Generator local;
  const std::uint64_t generation = fork_generation();
  if (local.generation != generation) {
    system_random_bytes(reinterpret_cast<unsigned char*>(&local.state), sizeof local.state);
    local.generation = generation;
  }
  std::uint64_t z = (local.state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Bytes 0–5 are overwritten with the millisecond time, most significant byte first. Byte 6 gets
// version nibble 7 and byte 8 gets top bits 10, leaving 128 − 48 − 4 − 2 = 74 random bits. The hex
// goes around dashes at positions 8, 13, 18 and 23 for 36 characters.
std::string uuid_v7() {
  std::array<unsigned char, 16> b{};
  for (int half = 0; half < 2; ++half) {
    std::uint64_t bits = thread_random_bits();
    for (int i = 0; i < 8; ++i) b[half * 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
  }
  auto ms = static_cast<std::uint64_t>(now_ms());
  for (int i = 0; i < 6; ++i) b[i] = static_cast<unsigned char>(ms >> (8 * (5 - i)));
  b[6] = static_cast<unsigned char>(0x70 | (b[6] & 0x0F));
  b[8] = static_cast<unsigned char>(0x80 | (b[8] & 0x3F));
  static const char* hex = "0123456789abcdef";
  std::string out(36, '-');
  for (int i = 0, at = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;  // past the dash
    out[at++] = hex[b[i] >> 4];
    out[at++] = hex[b[i] & 0xF];
  }
  return out;
}

}  // namespace quillmar
