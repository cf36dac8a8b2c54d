#pragma once
// Process-wide registry of channel reducers by name.
#include <functional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "quillmar_core/json.hpp"

namespace quillmar::graph {

// merged = reducer(current, incoming)
using ReducerFn = std::function<json(const json& current, const json& incoming)>;

// Built-ins: "overwrite" (the incoming value) and "append" (arrays concatenate; a non-array incoming
// value is appended as one element; a null current value counts as an empty array).
class ReducerRegistry {
 public:
  static ReducerRegistry& instance();

  void register_reducer(const std::string& name, ReducerFn reducer);
  bool has_reducer(const std::string& name) const;
  // A copy of the function, so the caller runs it without the registry's lock. Throws
  // std::invalid_argument for an unknown name.
  ReducerFn get(const std::string& name) const;
  std::vector<std::string> names() const;  // sorted

 private:
  ReducerRegistry();
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, ReducerFn> reducers_;
};

}  // namespace quillmar::graph
