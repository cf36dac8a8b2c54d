#include "quillmar_core/tool_execution_policy.hpp"

#include <stdexcept>

namespace quillmar {

void ToolExecutionPolicy::validate() const {
  if (static_cast<std::uint8_t>(concurrency) > static_cast<std::uint8_t>(ToolConcurrency::ExternalLimited))
    throw std::invalid_argument("tool execution policy: unknown concurrency value");
  if (concurrency == ToolConcurrency::Capacity && capacity == 0)
    throw std::invalid_argument("tool execution policy: capacity must be at least 1 for Capacity concurrency");
  if (concurrency == ToolConcurrency::KeyedExclusive && resource_key_template.empty())
    throw std::invalid_argument("tool execution policy: resource_key_template must not be empty for KeyedExclusive");
}

void ToolExecutionPolicyRegistry::upsert(std::string tool_name, ToolExecutionPolicy policy) {
  std::lock_guard lock(mutex_);
  policies_.insert_or_assign(std::move(tool_name), std::move(policy));
}

void ToolExecutionPolicyRegistry::erase(std::string_view tool_name) {
  std::lock_guard lock(mutex_);
  policies_.erase(std::string(tool_name));
}

void ToolExecutionPolicyRegistry::set_default(ToolExecutionPolicy policy) {
  std::lock_guard lock(mutex_);
  default_policy_ = std::move(policy);
}

ToolExecutionPolicy ToolExecutionPolicyRegistry::resolve(std::string_view tool_name) const {
  std::lock_guard lock(mutex_);
  auto it = policies_.find(std::string(tool_name));
  return it == policies_.end() ? default_policy_ : it->second;
}

ToolExecutionController::ToolExecutionController(ToolExecutionControllerConfig config) : config_(std::move(config)) {}

std::shared_ptr<ToolExecutionPolicyRegistry> ToolExecutionController::policies() const { return config_.policies; }

ToolExecutionPolicy ToolExecutionController::resolve(std::string_view tool_name) const {
  return config_.policies ? config_.policies->resolve(tool_name) : ToolExecutionPolicy{};
}

}  // namespace quillmar
