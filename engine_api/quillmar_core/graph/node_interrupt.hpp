#pragma once
// Thrown by a node to pause the run for a human.
#include <stdexcept>
#include <string>

#include "quillmar_core/json.hpp"

namespace quillmar::graph {

class NodeInterrupt : public std::runtime_error {
 public:
  // Node: raised by the node itself; a resume answer is also appended to `messages`.
  // ToolGate: raised for a tool gate's Interrupt decision; the answer reaches the gate only.
  enum class Source { Node, ToolGate };

  NodeInterrupt(const std::string& reason, json value, Source source = Source::Node);

  const std::string& reason() const noexcept { return reason_; }
  const json& value() const noexcept { return value_; }
  Source source() const noexcept { return source_; }

 private:
  std::string reason_;
  json value_;
  Source source_;
};

}  // namespace quillmar::graph
