/*
 * Keeps store items in a map ordered by namespace and then key, with every method taking one
 * mutex. put creates an item or overwrites its value while keeping its creation time. get hands
 * back a copy. search and list_namespaces start at the prefix's lower bound and walk forward while
 * the namespaces still begin with it.
 */
#include "quillmar_core/store/in_memory_store.hpp"

#include <algorithm>

#include "quillmar_core/canonical.hpp"

namespace quillmar::graph {

namespace {

// True when prefix is the leading part of ns, element by element. An empty prefix matches every
// namespace, and {"ab"} does not start with {"a"}.
bool starts_with(const std::vector<std::string>& ns, const std::vector<std::string>& prefix) {
  return ns.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), ns.begin());
}

}  // namespace

void InMemoryStore::put(const std::vector<std::string>& ns, const std::string& key, const json& value) {
  const std::int64_t now = now_ms();
  std::lock_guard lock(mutex_);
  // Default-constructs an item only when the key is new, so created_at is set once and kept when
  // the item is overwritten.
  auto [it, inserted] = items_.try_emplace(ItemKey{ns, key});
  StoreItem& item = it->second;
  if (inserted) {
    item.ns = ns;
    item.key = key;
    item.created_at = now;
  }
  item.value = value;
  // The clock may step back; an item is never updated before it was created.
  item.updated_at = std::max(now, item.created_at);
}

std::optional<StoreItem> InMemoryStore::get(const std::vector<std::string>& ns, const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = items_.find(ItemKey{ns, key});
  if (it == items_.end()) return std::nullopt;
  // Returns a copy, so a later put does not change what the caller holds.
  return it->second;
}

// Lexicographic order keeps every namespace that starts with `ns_prefix` in one run that begins at
// the prefix itself.
std::vector<StoreItem> InMemoryStore::search(const std::vector<std::string>& ns_prefix, int limit) {
  std::vector<StoreItem> found;
  // A zero or negative limit returns nothing, before the lock is taken.
  if (limit <= 0) return found;
  std::lock_guard lock(mutex_);
  for (auto it = items_.lower_bound(ItemKey{ns_prefix, std::string()});
       it != items_.end() && starts_with(it->first.first, ns_prefix); ++it) {
    found.push_back(it->second);
    // Items come out in namespace order and then key order, up to the limit.
    if (found.size() == static_cast<std::size_t>(limit)) break;
  }
  return found;
}

void InMemoryStore::delete_item(const std::vector<std::string>& ns, const std::string& key) {
  std::lock_guard lock(mutex_);
  // Erasing a key that is not present does nothing.
  items_.erase(ItemKey{ns, key});
}

std::vector<std::vector<std::string>> InMemoryStore::list_namespaces(const std::vector<std::string>& prefix) {
  std::vector<std::vector<std::string>> namespaces;
  std::lock_guard lock(mutex_);
  for (auto it = items_.lower_bound(ItemKey{prefix, std::string()});
       it != items_.end() && starts_with(it->first.first, prefix); ++it) {
    // Items of one namespace sit next to each other, so comparing with the last namespace pushed
    // lists each namespace only once.
    if (namespaces.empty() || namespaces.back() != it->first.first) namespaces.push_back(it->first.first);
  }
  return namespaces;
}

std::size_t InMemoryStore::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

}  // namespace quillmar::graph
