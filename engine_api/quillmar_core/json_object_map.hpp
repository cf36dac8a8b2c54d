#pragma once
// The object map of the engine's JSON value: members in insertion order, one value per key, and a
// hash index over the keys once an object outgrows a short linear scan.
#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "quillmar_core/keyed_hash.hpp"

namespace quillmar {

// The key types a lookup takes without building a key: anything that reads as a string_view.
template <class K>
concept JsonKeyLike = std::is_convertible_v<const K&, std::string_view>;

// Shaped as nlohmann::basic_json wants its ObjectType (the comparator argument is unused). Members
// live in one vector in insertion order; the index maps a key's hash to the member's position. The
// hash is keyed per process, so keys from outside cannot be chosen to pile into one slot chain.
// Objects of up to kLinearMembers members have no index: a scan of a few keys is cheaper.
template <class Key, class T, class IgnoredLess = void,
          class Allocator = std::allocator<std::pair<const Key, T>>>
class JsonObjectMap {
 public:
  using key_type = Key;
  using mapped_type = T;
  using value_type = std::pair<const Key, T>;
  using Container = std::vector<value_type, Allocator>;
  using allocator_type = Allocator;
  using size_type = typename Container::size_type;
  using difference_type = typename Container::difference_type;
  using reference = value_type&;
  using const_reference = const value_type&;
  using pointer = typename Container::pointer;
  using const_pointer = typename Container::const_pointer;
  using iterator = typename Container::iterator;
  using const_iterator = typename Container::const_iterator;
  using key_compare = std::equal_to<>;

  static constexpr size_type kLinearMembers = 8;

  JsonObjectMap() noexcept = default;
  explicit JsonObjectMap(const Allocator& alloc) noexcept : members_(alloc) {}
  template <class It>
  JsonObjectMap(It first, It last, const Allocator& alloc = Allocator()) : members_(alloc) {
    insert(first, last);
  }
  JsonObjectMap(std::initializer_list<value_type> init, const Allocator& alloc = Allocator())
      : JsonObjectMap(init.begin(), init.end(), alloc) {}

  iterator begin() noexcept { return members_.begin(); }
  iterator end() noexcept { return members_.end(); }
  const_iterator begin() const noexcept { return members_.begin(); }
  const_iterator end() const noexcept { return members_.end(); }
  const_iterator cbegin() const noexcept { return members_.cbegin(); }
  const_iterator cend() const noexcept { return members_.cend(); }
  reference front() { return members_.front(); }
  const_reference front() const { return members_.front(); }
  reference back() { return members_.back(); }
  const_reference back() const { return members_.back(); }

  bool empty() const noexcept { return members_.empty(); }
  size_type size() const noexcept { return members_.size(); }
  size_type max_size() const noexcept {
    return std::min<size_type>(members_.max_size(), std::numeric_limits<std::uint32_t>::max() / 2);
  }
  size_type capacity() const noexcept { return members_.capacity(); }
  // Heap bytes the member vector and the index take, spare capacity included.
  std::size_t heap_bytes() const noexcept {
    return members_.capacity() * sizeof(value_type) + slots_.capacity() * sizeof(Slot);
  }
  void reserve(size_type count) {
    if (count > members_.capacity()) relocate(count);
    if (count > kLinearMembers) reserve_index(count);
  }
  void clear() noexcept {
    members_.clear();
    slots_.clear();
  }
  void swap(JsonObjectMap& other) noexcept {
    members_.swap(other.members_);
    slots_.swap(other.slots_);
  }

  template <JsonKeyLike K>
  iterator find(const K& key) {
    return begin() + static_cast<difference_type>(position_of(key));
  }
  template <JsonKeyLike K>
  const_iterator find(const K& key) const {
    return begin() + static_cast<difference_type>(position_of(key));
  }
  template <JsonKeyLike K>
  size_type count(const K& key) const {
    return position_of(key) == size() ? 0 : 1;
  }
  template <JsonKeyLike K>
  bool contains(const K& key) const {
    return count(key) == 1;
  }
  template <JsonKeyLike K>
  T& at(const K& key) {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("key not found");
    return it->second;
  }
  template <JsonKeyLike K>
  const T& at(const K& key) const {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("key not found");
    return it->second;
  }
  template <JsonKeyLike K>
  T& operator[](K&& key) {
    return try_emplace(std::forward<K>(key)).first->second;
  }
  template <JsonKeyLike K>
  const T& operator[](const K& key) const {
    return at(key);
  }

  // Adds `key: value` unless the key is present; an existing member keeps its value.
  template <JsonKeyLike K, class... Args>
  std::pair<iterator, bool> try_emplace(K&& key, Args&&... args) {
    std::optional<std::size_t> hash;
    size_type at = size();
    if (slots_.empty()) {
      at = linear_position_of(std::string_view(key));
    } else {
      hash = hash_of(key);
      at = indexed_position_of(std::string_view(key), *hash);
    }
    if (at != size()) return {begin() + static_cast<difference_type>(at), false};
    append_member(hash, std::forward<K>(key), std::forward<Args>(args)...);
    return {std::prev(end()), true};
  }
  template <JsonKeyLike K, class V>
  std::pair<iterator, bool> emplace(K&& key, V&& value) {
    return try_emplace(std::forward<K>(key), std::forward<V>(value));
  }
  std::pair<iterator, bool> emplace(value_type&& member) {
    return try_emplace(member.first, std::move(member.second));
  }
  std::pair<iterator, bool> insert(const value_type& member) { return try_emplace(member.first, member.second); }
  std::pair<iterator, bool> insert(value_type&& member) { return try_emplace(member.first, std::move(member.second)); }
  template <class It>
  void insert(It first, It last) {
    for (; first != last; ++first) insert(*first);
  }

  // Appends `key: value` without looking for the key: the caller knows it is absent.
  template <class K, class... Args>
  reference append(K&& key, Args&&... args) {
    append_member(std::nullopt, std::forward<K>(key), std::forward<Args>(args)...);
    return members_.back();
  }

  template <JsonKeyLike K>
  size_type erase(const K& key) {
    auto it = find(key);
    if (it == end()) return 0;
    erase(it);
    return 1;
  }
  iterator erase(const_iterator pos) { return erase(pos, std::next(pos)); }
  iterator erase(iterator pos) { return erase(const_iterator(pos)); }
  // Later members move down in order; the key is const, so each is rebuilt in place.
  iterator erase(const_iterator first, const_iterator last) {
    const auto offset = first - cbegin();
    const auto removed = last - first;
    if (removed == 0) return begin() + offset;
    auto target = begin() + offset;
    for (auto source = target + removed; source != end(); ++source, ++target) {
      target->~value_type();
      ::new (static_cast<void*>(std::addressof(*target))) value_type(std::move(*source));
    }
    members_.resize(size() - static_cast<size_type>(removed));
    rebuild_index();
    return begin() + offset;
  }

  // Members compare in order, as the vector they live in.
  friend bool operator==(const JsonObjectMap& a, const JsonObjectMap& b) { return a.members_ == b.members_; }
  friend auto operator<=>(const JsonObjectMap& a, const JsonObjectMap& b) { return a.members_ <=> b.members_; }

 private:
  // A slot holds a member's position plus one (0: empty) and the high bits of its key's hash (the
  // low bits choose the slot).
  struct Slot {
    std::uint32_t entry = 0;
    std::uint32_t hash = 0;
  };

  template <class K>
  static std::size_t hash_of(const K& key) {
    return static_cast<std::size_t>(keyed_hash(std::string_view(key)));
  }
  static std::uint32_t check_bits(std::size_t hash) {
    return static_cast<std::uint32_t>(hash >> (std::numeric_limits<std::size_t>::digits - 32));
  }

  template <class K>
  size_type position_of(const K& key) const {
    const std::string_view wanted(key);
    return slots_.empty() ? linear_position_of(wanted) : indexed_position_of(wanted, hash_of(wanted));
  }

  size_type indexed_position_of(std::string_view wanted, std::size_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.entry == 0) return size();
      if (slot.hash == check_bits(hash) && std::string_view(members_[slot.entry - 1].first) == wanted)
        return slot.entry - 1;
    }
  }

  size_type linear_position_of(std::string_view wanted) const {
    size_type i = 0;
    while (i < size() && std::string_view(members_[i].first) != wanted) ++i;
    return i;
  }

  // `hash` is the key's when the caller has it already.
  template <class K, class... Args>
  void append_member(std::optional<std::size_t> hash, K&& key, Args&&... args) {
    if (size() >= max_size()) throw std::length_error("JSON object has too many members");
    if (size() < capacity()) {
      members_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                            std::forward_as_tuple(std::forward<Args>(args)...));
    } else {
      // Made before the members move: the arguments may refer to one of them.
      Key made_key(std::forward<K>(key));
      T value(std::forward<Args>(args)...);
      relocate(std::min<size_type>(max_size(), std::max<size_type>(1, 2 * capacity())));
      members_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(made_key)),
                            std::forward_as_tuple(std::move(value)));
    }
    if (!slots_.empty() && size() * 2 <= slots_.size()) {
      place(size() - 1, hash ? *hash : hash_of(members_.back().first));
    } else if (size() > kLinearMembers) {
      try {
        reserve_index(size());
      } catch (...) {
        members_.pop_back();
        throw;
      }
    }
  }

  // Moves the members into room for `count`. The vector would copy them, values and all, when it
  // grows (a member's const key makes its move one that may throw); here each key is copied and each
  // value moved. Should a key's copy fail, the values moved so far go back.
  void relocate(size_type count) {
    static_assert(std::is_nothrow_move_constructible_v<T> && std::is_nothrow_move_assignable_v<T>);
    Container moved(members_.get_allocator());
    moved.reserve(count);
    try {
      for (auto& member : members_)
        moved.emplace_back(std::piecewise_construct, std::forward_as_tuple(member.first),
                           std::forward_as_tuple(std::move(member.second)));
    } catch (...) {
      for (size_type i = 0; i < moved.size(); ++i) members_[i].second = std::move(moved[i].second);
      throw;
    }
    members_.swap(moved);
  }

  // Sizes the index for `count` members (at most half the slots used) and refills it.
  void reserve_index(size_type count) {
    std::size_t wanted = 16;
    while (wanted < count * 2) wanted *= 2;
    if (wanted <= slots_.size()) return;
    slots_.assign(wanted, Slot{});
    for (size_type i = 0; i < size(); ++i) place(i, hash_of(members_[i].first));
  }

  void rebuild_index() {
    if (size() <= kLinearMembers) {
      slots_.clear();
      return;
    }
    if (slots_.empty()) {
      reserve_index(size());
      return;
    }
    std::fill(slots_.begin(), slots_.end(), Slot{});
    for (size_type i = 0; i < size(); ++i) place(i, hash_of(members_[i].first));
  }

  void place(size_type position, std::size_t hash) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash & mask;
    while (slots_[i].entry != 0) i = (i + 1) & mask;
    slots_[i] = Slot{static_cast<std::uint32_t>(position + 1), check_bits(hash)};
  }

  Container members_;
  std::vector<Slot> slots_;
};

}  // namespace quillmar
