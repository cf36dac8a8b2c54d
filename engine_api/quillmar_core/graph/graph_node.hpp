#pragma once
// The node interface every node type implements.
#include <string>

#include <asio/awaitable.hpp>

#include "quillmar_core/graph/node_input.hpp"
#include "quillmar_core/graph/node_result.hpp"

namespace quillmar::graph {

class GraphNode {
 public:
  GraphNode() = default;
  virtual ~GraphNode() = default;
  virtual asio::awaitable<NodeResult> run(NodeInput input) = 0;
  virtual std::string get_name() = 0;
};

}  // namespace quillmar::graph
