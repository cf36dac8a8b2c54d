#pragma once
// Per-engine cache of node results, keyed by node and input state.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "quillmar_core/graph/node_input.hpp"
#include "quillmar_core/graph/node_result.hpp"
#include "quillmar_core/fork_gate.hpp"

namespace quillmar::graph {

enum class CacheScope : std::int32_t {
  Execution = 0,  // entries live for one run
  Reusable = 1,   // entries may serve later runs of the engine
};

struct CacheKeyPolicy {
  CacheScope scope = CacheScope::Execution;
  std::function<std::string(const NodeInput&)> key;  // empty: digest of the visible state
};

// Thread-safe LRU map. max_entries 0 means unbounded.
class NodeCache {
 public:
  std::optional<NodeResult> lookup(const std::string& key);
  void insert(const std::string& key, NodeResult result);
  void clear();
  // Drops every entry whose key starts with `prefix`.
  void erase_prefix(const std::string& prefix);
  void set_max_entries(std::size_t max_entries);

  std::size_t size() const;
  std::size_t hit_count() const;
  std::size_t miss_count() const;
  std::size_t eviction_count() const;
  std::size_t max_entries() const;

 private:
  void evict_locked();
  mutable ForkSafeMutex mutex_;
  std::list<std::pair<std::string, NodeResult>> lru_;  // most recent first
  std::unordered_map<std::string, std::list<std::pair<std::string, NodeResult>>::iterator> index_;
  std::size_t max_entries_ = 0;
  std::size_t hits_ = 0;
  std::size_t misses_ = 0;
  std::size_t evictions_ = 0;
};

}  // namespace quillmar::graph
