#pragma once
// The node interface every node type implements.
#include <string>

#include <asio/awaitable.hpp>

#include "quillmar_core/json.hpp"
#include "quillmar_core/graph/node_input.hpp"
#include "quillmar_core/graph/node_result.hpp"

namespace quillmar::graph {

class GraphNode {
 public:
  GraphNode() = default;
  virtual ~GraphNode() = default;
  virtual asio::awaitable<NodeResult> run(NodeInput input) = 0;
  virtual std::string get_name() = 0;
  // Called by a resume, before its step runs anything, with the progress a task of this node kept
  // when a stop ended it part-way (TaskProgress::left); `shown_name` names the node as messages do.
  // Throws std::runtime_error when the node cannot go on from it. Nodes whose progress is read only
  // by themselves as they run accept it here.
  virtual void check_kept_progress(const json& progress, const std::string& shown_name) const {
    (void)progress;
    (void)shown_name;
  }
};

}  // namespace quillmar::graph
