#pragma once
// Thrown by a node to pause the run for a human.
#include <stdexcept>
#include <string>

#include "quillmar_core/json.hpp"

namespace quillmar::graph {

class NodeInterrupt : public std::runtime_error {
 public:
  NodeInterrupt(const std::string& reason, json value);

  const std::string& reason() const noexcept { return reason_; }
  const json& value() const noexcept { return value_; }

 private:
  std::string reason_;
  json value_;
};

}  // namespace quillmar::graph
