#pragma once
// A keyed hash for tables whose keys come from outside (the members of a JSON object): SipHash with
// a random key drawn once per process, so keys cannot be chosen to collide.
#include <array>
#include <cstdint>
#include <string_view>

namespace quillmar {

using SipKey = std::array<std::uint64_t, 2>;

// SipHash-c-d of `text` under `key`.
template <int CompressionRounds, int FinalizationRounds>
std::uint64_t siphash(std::string_view text, const SipKey& key) noexcept;

// SipHash-1-3 of `text` under this process's random key.
std::uint64_t keyed_hash(std::string_view text) noexcept;

extern template std::uint64_t siphash<1, 3>(std::string_view, const SipKey&) noexcept;
extern template std::uint64_t siphash<2, 4>(std::string_view, const SipKey&) noexcept;

}  // namespace quillmar
