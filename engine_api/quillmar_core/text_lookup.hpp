#pragma once
// Finding items by a text key among many in logarithmic time, whatever the keys are: an index holds
// each item's keyed hash (keys from outside cannot be chosen to collide) and position in one flat
// array sorted by hash, and compares the texts themselves only where the hashes match.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmar_core/keyed_hash.hpp"

namespace quillmar::text_lookup {

inline constexpr std::size_t npos = static_cast<std::size_t>(-1);

// Positions 0 .. n - 1 of a list, found by key_of(position). It holds no views, so it stays valid
// while the list keeps its order and keys, even when the list is copied or moved.
class TextIndex {
 public:
  TextIndex() = default;

  template <class KeyOf>
  TextIndex(std::size_t count, KeyOf key_of) {
    entries_.reserve(count);
    for (std::size_t position = 0; position < count; ++position)
      entries_.push_back(Entry{keyed_hash(std::string_view(key_of(position))), position});
    std::sort(entries_.begin(), entries_.end());
  }

  // The first position whose key is `key`, or npos.
  template <class KeyOf>
  std::size_t find(std::string_view key, KeyOf key_of) const {
    const std::uint64_t hash = keyed_hash(key);
    auto it = std::lower_bound(entries_.begin(), entries_.end(), Entry{hash, 0});
    for (; it != entries_.end() && it->hash == hash; ++it)
      if (std::string_view(key_of(it->position)) == key) return it->position;
    return npos;
  }

 private:
  struct Entry {
    std::uint64_t hash;
    std::size_t position;
    friend bool operator<(const Entry& a, const Entry& b) {
      return a.hash != b.hash ? a.hash < b.hash : a.position < b.position;
    }
  };

  std::vector<Entry> entries_;
};

// Texts that outlive the set, asked whether they hold a text.
class TextSet {
 public:
  explicit TextSet(std::vector<std::string_view> texts)
      : texts_(std::move(texts)), index_(texts_.size(), TextAt{&texts_}) {}
  explicit TextSet(const std::vector<std::string>& texts)
      : TextSet(std::vector<std::string_view>(texts.begin(), texts.end())) {}

  bool contains(std::string_view text) const { return index_.find(text, TextAt{&texts_}) != npos; }

 private:
  struct TextAt {
    const std::vector<std::string_view>* texts;
    std::string_view operator()(std::size_t position) const { return (*texts)[position]; }
  };

  std::vector<std::string_view> texts_;
  TextIndex index_;
};

}  // namespace quillmar::text_lookup
