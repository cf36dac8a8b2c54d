#pragma once
// What a graph is compiled with and every node it creates receives.
#include <memory>
#include <string>
#include <vector>

#include "quillmar_core/json.hpp"
#include "quillmar_core/provider.hpp"
#include "quillmar_core/tool.hpp"

namespace quillmar::graph {

struct NodeContext {
  std::shared_ptr<Provider> provider;        // may be empty
  std::vector<std::shared_ptr<Tool>> tools;  // the tools available to the graph's nodes
  std::string model;
  std::string instructions;
  json extra_config;  // node-type-specific settings
};

}  // namespace quillmar::graph
