/*
 * Keeps node results in a thread-safe least-recently-used cache keyed by string. lru_ holds (key,
 * result) pairs from most to least recently used, and index_ maps each key to its node in that
 * list. Every public method takes mutex_. lookup, insert and set_max_entries reorder or trim the
 * list through splices and evict_locked, and the counters record hits, misses and evictions.
 */
#include "quillmar_core/graph/node_cache.hpp"

namespace quillmar::graph {

std::optional<NodeResult> NodeCache::lookup(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = index_.find(key);
  if (it == index_.end()) {
    ++misses_;
    return std::nullopt;
  }
  ++hits_;
  // splice moves the node to the front without invalidating the iterator that index_ holds for it.
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->second;
}

void NodeCache::insert(const std::string& key, NodeResult result) {
  std::lock_guard lock(mutex_);
  auto it = index_.find(key);
  if (it != index_.end()) {
    it->second->second = std::move(result);
    lru_.splice(lru_.begin(), lru_, it->second);
    return;
  }
  lru_.emplace_front(key, std::move(result));
  index_[key] = lru_.begin();
  evict_locked();
}

void NodeCache::clear() {
  std::lock_guard lock(mutex_);
  lru_.clear();
  index_.clear();
}

void NodeCache::erase_prefix(const std::string& prefix) {
  std::lock_guard lock(mutex_);
  for (auto it = lru_.begin(); it != lru_.end();) {
    // Matches keys whose first prefix.size() characters equal prefix; a shorter key never matches,
    // and an empty prefix matches every key.
    if (it->first.compare(0, prefix.size(), prefix) == 0) {
      index_.erase(it->first);
      it = lru_.erase(it);
    } else {
      ++it;
    }
  }
}

void NodeCache::set_max_entries(std::size_t max_entries) {
  std::lock_guard lock(mutex_);
  max_entries_ = max_entries;
  evict_locked();
}

void NodeCache::evict_locked() {
  // Callers must already hold mutex_. A limit of 0 means no limit; with a limit of 2 and three
  // entries, only the back (least recently used) entry is dropped.
  while (max_entries_ > 0 && lru_.size() > max_entries_) {
    index_.erase(lru_.back().first);
    lru_.pop_back();
    ++evictions_;
  }
}

std::size_t NodeCache::size() const {
  std::lock_guard lock(mutex_);
  return lru_.size();
}
std::size_t NodeCache::hit_count() const {
  std::lock_guard lock(mutex_);
  return hits_;
}
std::size_t NodeCache::miss_count() const {
  std::lock_guard lock(mutex_);
  return misses_;
}
std::size_t NodeCache::eviction_count() const {
  std::lock_guard lock(mutex_);
  return evictions_;
}
std::size_t NodeCache::max_entries() const {
  std::lock_guard lock(mutex_);
  return max_entries_;
}

}  // namespace quillmar::graph
