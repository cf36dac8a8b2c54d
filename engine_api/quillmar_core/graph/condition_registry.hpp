#pragma once
// Process-wide registry of edge conditions by name.
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "quillmar_core/graph/graph_state.hpp"
#include "quillmar_core/json.hpp"

namespace quillmar::graph {

// route key = condition(state)
using ConditionFn = std::function<std::string(const GraphState& state)>;
// The same, also given the conditional edge's definition object (for members such as "channel").
using EdgeConditionFn = std::function<std::string(const GraphState& state, const json& edge)>;

// What a registry snapshot records of a condition.
struct ConditionSpec {
  std::string description;
  std::vector<std::string> routes;  // the keys it can return, sorted; empty: not known
  std::vector<std::string> reads;   // the channels it reads; empty: not known
};

// Built-ins: "has_tool_calls" ("true"/"false" for the last message of `messages`) and
// "route_channel" (the string value of the channel named by the edge's "channel", default "route").
class ConditionRegistry {
 public:
  static ConditionRegistry& instance();

  void register_condition(const std::string& name, ConditionFn condition);
  void register_edge_condition(const std::string& name, EdgeConditionFn condition, std::string description);

  bool has_condition(const std::string& name) const;
  // A copy of the function, run without the registry's lock. Throws std::invalid_argument for an
  // unknown name.
  EdgeConditionFn get(const std::string& name) const;
  std::optional<std::string> description(const std::string& name) const;
  // Empty for an unknown name.
  std::optional<ConditionSpec> condition_spec(const std::string& name) const;
  std::vector<std::string> names() const;  // sorted

 private:
  ConditionRegistry();
  struct Entry {
    EdgeConditionFn condition;
    ConditionSpec spec;
  };
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, Entry> conditions_;
};

}  // namespace quillmar::graph
