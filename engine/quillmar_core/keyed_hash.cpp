/*
 * Implements SipHash over bytes with a two-half 64-bit key, taking the compression and
 * finalization round counts as template parameters. keyed_hash uses the 1-3 variant under one
 * random key made on first use, so hashes match within a process but differ between runs.
 */
#include "quillmar_core/keyed_hash.hpp"

#include <bit>
#include <chrono>
#include <cstddef>
#include <random>

namespace quillmar {
namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

// Eight bytes from `at`, little-endian whatever the machine's order.
std::uint64_t load_le(const unsigned char* at, std::size_t count) noexcept {
  std::uint64_t word = 0;
  // count runs from 0 to 8; missing high bytes stay zero, so a message's tail reads as a
  // zero-padded word.
  for (std::size_t i = 0; i < count; ++i) word |= static_cast<std::uint64_t>(at[i]) << (8 * i);
  return word;
}

SipKey random_key() noexcept {
  SipKey key{};
  try {
    std::random_device source;
    for (auto& half : key) half = (static_cast<std::uint64_t>(source()) << 32) ^ source();
  } catch (...) {
    // No entropy source: the clock and this process's addresses still vary from run to run.
    const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    key = {now ^ reinterpret_cast<std::uintptr_t>(&key), std::rotl(now, 29) ^ reinterpret_cast<std::uintptr_t>(&now)};
  }
  return key;
}

}  // namespace

template <int CompressionRounds, int FinalizationRounds>
std::uint64_t siphash(std::string_view text, const SipKey& key) noexcept {
  SipState s{key[0] ^ 0x736f6d6570736575ULL, key[1] ^ 0x646f72616e646f6dULL, key[0] ^ 0x6c7967656e657261ULL,
             key[1] ^ 0x7465646279746573ULL};
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  // whole is the length rounded down to a multiple of 8. For 11 bytes, the loop absorbs one full
  // word, and the final word holds the last 3 bytes with 11 in its top byte; only the length's low
  // byte survives the shift.
  const std::size_t whole = text.size() - text.size() % 8;
  auto absorb = [&](std::uint64_t word) {
    s.v3 ^= word;
    for (int i = 0; i < CompressionRounds; ++i) s.round();
    s.v0 ^= word;
  };
  for (std::size_t at = 0; at < whole; at += 8) absorb(load_le(bytes + at, 8));
  absorb((static_cast<std::uint64_t>(text.size()) << 56) | load_le(bytes + whole, text.size() - whole));
  s.v2 ^= 0xff;
  for (int i = 0; i < FinalizationRounds; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// Both variants are instantiated here so other files can call them without seeing the template
// body.
template std::uint64_t siphash<1, 3>(std::string_view, const SipKey&) noexcept;
template std::uint64_t siphash<2, 4>(std::string_view, const SipKey&) noexcept;

std::uint64_t keyed_hash(std::string_view text) noexcept {
  static const SipKey key = random_key();
  return siphash<1, 3>(text, key);
}

}  // namespace quillmar
