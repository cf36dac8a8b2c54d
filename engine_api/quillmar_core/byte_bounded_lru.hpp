#pragma once
// Values kept by key within a bound on their bytes taken together: keeping one drops the least
// recently used others until the total is within the bound again. Not thread-safe.
#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

namespace quillmar {

template <class Value>
class ByteBoundedLru {
 public:
  explicit ByteBoundedLru(std::size_t limit) : limit_(limit) {}

  // The value kept under `key`, now the most recently used; nullptr when none is kept.
  Value* find(const std::string& key) {
    auto found = entries_.find(key);
    if (found == entries_.end()) return nullptr;
    order_.splice(order_.begin(), order_, found->second.place);
    return &found->second.value;
  }

  // Keeps `value`, of `bytes`, under `key` (in place of what it held), then drops the least recently
  // used values until the total is within the bound, calling `dropped(key, value)` for each. A value
  // over the bound on its own is not kept (what the key held is dropped) and drops nothing else. The
  // callback must not throw.
  template <class Dropped>
  void put(const std::string& key, Value value, std::size_t bytes, Dropped dropped) {
    auto found = entries_.find(key);
    if (bytes > limit_) {
      if (found != entries_.end()) {
        dropped(found->first, found->second.value);
        bytes_ -= found->second.bytes;
        order_.erase(found->second.place);
        entries_.erase(found);
      }
      dropped(key, value);
      return;
    }
    if (found != entries_.end()) {
      bytes_ -= found->second.bytes;
      found->second.value = std::move(value);
      found->second.bytes = bytes;
      order_.splice(order_.begin(), order_, found->second.place);
    } else {
      order_.push_front(key);
      try {
        entries_.emplace(key, Entry{std::move(value), bytes, order_.begin()});
      } catch (...) {
        order_.pop_front();
        throw;
      }
    }
    bytes_ += bytes;
    trim(dropped);
  }

  // Drops the value kept under `key`; whether one was.
  bool erase(const std::string& key) {
    auto found = entries_.find(key);
    if (found == entries_.end()) return false;
    bytes_ -= found->second.bytes;
    order_.erase(found->second.place);
    entries_.erase(found);
    return true;
  }

  template <class Dropped>
  void clear(Dropped dropped) {
    for (auto& [key, entry] : entries_) dropped(key, entry.value);
    entries_.clear();
    order_.clear();
    bytes_ = 0;
  }

  template <class Dropped>
  void set_limit(std::size_t limit, Dropped dropped) {
    limit_ = limit;
    trim(dropped);
  }

  std::size_t limit() const noexcept { return limit_; }
  std::size_t bytes() const noexcept { return bytes_; }
  std::size_t size() const noexcept { return entries_.size(); }

 private:
  using Order = std::list<std::string>;  // most recently used first
  struct Entry {
    Value value;
    std::size_t bytes = 0;
    Order::iterator place;
  };

  template <class Dropped>
  void trim(Dropped& dropped) {
    while (bytes_ > limit_ && !order_.empty()) {
      auto last = entries_.find(order_.back());
      bytes_ -= last->second.bytes;
      dropped(last->first, last->second.value);
      entries_.erase(last);
      order_.pop_back();
    }
  }

  std::size_t limit_;
  std::size_t bytes_ = 0;
  Order order_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace quillmar
