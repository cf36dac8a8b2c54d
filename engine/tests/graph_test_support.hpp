/*
 * Lets tests build graphs whose nodes run functions registered by name. Tests fill a process-wide
 * map from key to body, and register_fn_type adds the "fn" node type to the factory once. Each
 * FnNode looks up its key in that map only when it runs, so bodies can be registered or replaced
 * after a graph is compiled. fn_node, write, writes and value_of build node definitions and
 * results, and read channel values back for assertions.
 */
#pragma once
// Test node type "fn": its config {"fn": key} names a function registered by the test.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "quillmar_core/graph/graph_engine.hpp"
#include "quillmar_core/graph/in_memory_checkpoint_store.hpp"
#include "quillmar_core/graph/node_factory.hpp"

namespace quillmar::graph::testing {

using NodeBody = std::function<NodeResult(const NodeInput&)>;

// A function-local static, so every translation unit that includes this header sees the same map.
inline std::map<std::string, NodeBody>& bodies() {
  static std::map<std::string, NodeBody> map;
  return map;
}

class FnNode : public GraphNode {
 public:
  FnNode(std::string name, std::string key) : name_(std::move(name)), key_(std::move(key)) {}
  asio::awaitable<NodeResult> run(NodeInput input) override {
    auto it = bodies().find(key_);
    // A key with no registered body yields an empty result instead of failing the run.
    if (it == bodies().end()) co_return NodeResult{};
    co_return it->second(input);
  }
  std::string get_name() override { return name_; }

 private:
  std::string name_;
  std::string key_;
};

inline void register_fn_type() {
  static std::once_flag once;
  // call_once keeps "fn" from being registered twice, whichever test calls this first.
  std::call_once(once, [] {
    NodeFactory::instance().register_type(
        "fn",
        [](const std::string& name, const json& config, const NodeContext&) {
          const json& key = json_member(config, "fn");
          // A missing or non-string "fn" member falls back to the node's name as the key, which
          // fn_node relies on when it is given no key.
          return std::make_unique<FnNode>(name, key.is_string() ? key.get<std::string>() : name);
        },
        NodeTypeInfo{"test node", json::object(), {}});
  });
}

// A node of type "fn" running bodies()[key] (key defaults to the node's name).
inline json fn_node(const std::string& key = "") {
  json node = {{"type", "fn"}};
  if (!key.empty()) node["config"] = {{"fn", key}};
  return node;
}

inline ChannelWrite write(std::string channel, json value, ChannelWrite::Mode mode = ChannelWrite::REDUCE) {
  return ChannelWrite{std::move(channel), std::move(value), mode};
}

inline NodeResult writes(std::vector<ChannelWrite> list) {
  NodeResult result;
  result.writes = std::move(list);
  return result;
}

inline json value_of(const RunResult& result, const std::string& channel) {
  return result.output["channels"][channel]["value"];
}

}  // namespace quillmar::graph::testing
