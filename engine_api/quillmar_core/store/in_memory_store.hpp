#pragma once
// The reference long-term store: every item in one process-lifetime map.
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillmar_core/graph/store.hpp"
#include "quillmar_core/fork_gate.hpp"

namespace quillmar::graph {

// Thread-safe. put() sets created_at on the first write of a (namespace, key) and updated_at on
// every write. search() and list_namespaces() match the prefix part by part and answer in
// (namespace, key) order; a search limit of zero or less finds nothing. Deleting a missing item
// does nothing.
class InMemoryStore : public Store {
 public:
  InMemoryStore() = default;

  void put(const std::vector<std::string>& ns, const std::string& key, const json& value) override;
  std::optional<StoreItem> get(const std::vector<std::string>& ns, const std::string& key) override;
  std::vector<StoreItem> search(const std::vector<std::string>& ns_prefix, int limit) override;
  void delete_item(const std::vector<std::string>& ns, const std::string& key) override;
  std::vector<std::vector<std::string>> list_namespaces(const std::vector<std::string>& prefix) override;

  std::size_t size() const;

 private:
  using ItemKey = std::pair<std::vector<std::string>, std::string>;

  mutable ForkSafeMutex mutex_;
  std::map<ItemKey, StoreItem> items_;  // ordered by namespace, then key
};

}  // namespace quillmar::graph
