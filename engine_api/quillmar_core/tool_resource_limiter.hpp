#pragma once
// Who runs and who waits, per resource, for every tool execution controller that shares it.
#include <memory>

namespace quillmar {

class ToolResourceLimiter {
 public:
  ToolResourceLimiter();
  ~ToolResourceLimiter();
  ToolResourceLimiter(const ToolResourceLimiter&) = delete;
  ToolResourceLimiter& operator=(const ToolResourceLimiter&) = delete;

  // Shared by controllers that have neither a limiter nor a registry of their own.
  static std::shared_ptr<ToolResourceLimiter> process_default();

  struct State;
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;  // tickets keep it alive past the limiter
};

}  // namespace quillmar
