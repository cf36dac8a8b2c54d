#pragma once
// A node that failed after its attempts were spent.
#include <exception>
#include <stdexcept>
#include <string>

namespace quillmar::graph {

// Carries the original exception unchanged as `cause`, so a caller can rethrow exactly it.
class NodeExecutionError : public std::runtime_error {
 public:
  NodeExecutionError(std::string node_name, int attempts, std::exception_ptr cause);

  const std::string& node_name() const noexcept { return node_name_; }
  int attempts() const noexcept { return attempts_; }
  std::exception_ptr cause() const noexcept { return cause_; }

 private:
  std::string node_name_;
  int attempts_;
  std::exception_ptr cause_;
};

}  // namespace quillmar::graph
