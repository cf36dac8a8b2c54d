#pragma once
// Long-term namespaced key-value memory that nodes reach across conversations.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillmar_core/json.hpp"

namespace quillmar::graph {

struct StoreItem {
  std::vector<std::string> ns;  // hierarchical namespace, outermost part first
  std::string key;
  json value;
  std::int64_t created_at = 0;  // Unix epoch milliseconds
  std::int64_t updated_at = 0;
};

class Store {
 public:
  Store() = default;
  virtual ~Store() = default;
  virtual void put(const std::vector<std::string>& ns, const std::string& key, const json& value) = 0;
  virtual std::optional<StoreItem> get(const std::vector<std::string>& ns, const std::string& key) = 0;
  virtual std::vector<StoreItem> search(const std::vector<std::string>& ns_prefix, int limit) = 0;
  virtual void delete_item(const std::vector<std::string>& ns, const std::string& key) = 0;
  virtual std::vector<std::vector<std::string>> list_namespaces(const std::vector<std::string>& prefix) = 0;
};

}  // namespace quillmar::graph
