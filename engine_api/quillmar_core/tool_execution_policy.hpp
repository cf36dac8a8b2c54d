#pragma once
// Host-owned concurrency contracts for named tools, and the controller that enforces them.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quillmar {

enum class ToolConcurrency : std::uint8_t {
  Reentrant = 0,
  KeyedExclusive = 1,
  Exclusive = 2,
  Capacity = 3,
  SingleFlight = 4,
  ExternalLimited = 5,
};

// Host resources a tool call holds while it runs, by resource name (for example "cpu_millis").
struct HostResourceVector {
  std::map<std::string, std::uint64_t> amounts;
};

struct ToolExecutionPolicy {
  std::int32_t policy_version = 2;
  std::string policy_id;
  std::string origin = "host-default";
  std::string description;
  std::uint8_t priority = 0;
  ToolConcurrency concurrency = ToolConcurrency::KeyedExclusive;
  std::uint32_t capacity = 1;
  std::uint32_t max_pending = 128;
  std::uint64_t queue_timeout_ms = 60000;
  std::uint64_t single_flight_window_ms = 0;
  bool cancel_waiters_with_run = true;
  bool retry_on_conflict = false;
  std::uint16_t max_retries = 0;
  std::string resource_key_template = "tool:{tool}";  // "{tool}" expands to the tool name
  HostResourceVector resources;
  bool audit = false;
  std::uint8_t reserved_flags = 0;
  std::uint32_t max_in_flight_per_run = 0;  // 0: no per-run bound

  // Throws std::invalid_argument naming the first unacceptable member.
  void validate() const;
};

// Thread-safe map from exact tool names to policies, with a default.
class ToolExecutionPolicyRegistry {
 public:
  ToolExecutionPolicyRegistry() = default;
  void upsert(std::string tool_name, ToolExecutionPolicy policy);
  void erase(std::string_view tool_name);
  void set_default(ToolExecutionPolicy policy);
  // The policy of that exact name, else the default.
  ToolExecutionPolicy resolve(std::string_view tool_name) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, ToolExecutionPolicy> policies_;
  ToolExecutionPolicy default_policy_;
};

class ToolResourceLimiter;
class ToolExecutionAudit;

struct ToolExecutionControllerConfig {
  std::shared_ptr<ToolExecutionPolicyRegistry> policies;  // empty: the process-default policy
  std::shared_ptr<ToolResourceLimiter> limiter;           // shared resource limits across controllers
  std::shared_ptr<ToolExecutionAudit> audit;              // where admitted and refused calls are recorded
};

// Enforces the registry's policies before every graph tool invocation.
class ToolExecutionController {
 public:
  explicit ToolExecutionController(ToolExecutionControllerConfig config);
  std::shared_ptr<ToolExecutionPolicyRegistry> policies() const;
  ToolExecutionPolicy resolve(std::string_view tool_name) const;

 private:
  ToolExecutionControllerConfig config_;
};

}  // namespace quillmar
