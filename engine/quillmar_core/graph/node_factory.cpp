#include "quillmar_core/graph/node_factory.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace quillmar::graph {

NodeFactory::NodeFactory() = default;

NodeFactory& NodeFactory::instance() {
  static NodeFactory factory;
  return factory;
}

void NodeFactory::register_type(const std::string& type, NodeFactoryFn factory) {
  std::unique_lock lock(mutex_);
  auto it = entries_.find(type);
  if (it != entries_.end()) {
    it->second.factory = std::move(factory);
  } else {
    entries_.emplace(type, Entry{std::move(factory), NodeTypeInfo{}});
  }
}

void NodeFactory::register_type(const std::string& type, NodeFactoryFn factory, NodeTypeInfo info) {
  std::unique_lock lock(mutex_);
  entries_.insert_or_assign(type, Entry{std::move(factory), std::move(info)});
}

bool NodeFactory::has_type(const std::string& type) const {
  std::shared_lock lock(mutex_);
  return entries_.count(type) > 0;
}

std::vector<std::string> NodeFactory::types() const {
  std::vector<std::string> out;
  {
    std::shared_lock lock(mutex_);
    for (const auto& [type, entry] : entries_) out.push_back(type);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<NodeTypeInfo> NodeFactory::type_info(const std::string& type) const {
  std::shared_lock lock(mutex_);
  auto it = entries_.find(type);
  if (it == entries_.end()) return std::nullopt;
  return it->second.info;
}

std::unique_ptr<GraphNode> NodeFactory::create(const std::string& type, const std::string& name, const json& config,
                                               const NodeContext& ctx) const {
  NodeFactoryFn factory;
  {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(type);
    if (it == entries_.end()) throw std::runtime_error("unknown node type '" + type + "' for node '" + name + "'");
    factory = it->second.factory;
  }
  if (!factory) throw std::runtime_error("node type '" + type + "' has no factory");
  auto node = factory(name, config, ctx);
  if (!node) throw std::runtime_error("the factory of node type '" + type + "' returned no node for '" + name + "'");
  return node;
}

json NodeFactory::export_schema() const { return json::object(); }

}  // namespace quillmar::graph
