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
  // `detail`: what the raising node wants back when the run resumes (RunContext::interrupt_detail);
  // kept in the checkpoint, never shown in the run's interrupt value.
  NodeInterrupt(const std::string& reason, json value, Source source, json detail);

  const std::string& reason() const noexcept { return reason_; }
  const json& value() const noexcept { return value_; }
  Source source() const noexcept { return source_; }
  const json& detail() const noexcept { return detail_; }

 private:
  std::string reason_;
  json value_;
  Source source_;
  json detail_;
};

}  // namespace quillmar::graph
