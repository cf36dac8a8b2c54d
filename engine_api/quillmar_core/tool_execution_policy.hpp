#pragma once
// Host-owned concurrency contracts for named tools, and the controller that enforces them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include <asio/awaitable.hpp>

#include "quillmar_core/dispatch_lineage.hpp"
#include "quillmar_core/json.hpp"

namespace quillmar::graph {
class CancelToken;
}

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
  // Placeholders: {tool} (the tool's name), {thread_id} (the run's thread), {args.NAME} (the call's
  // top-level argument NAME: a string as it is, anything else as canonical JSON). No other braces.
  std::string resource_key_template = "tool:{tool}";
  HostResourceVector resources;
  bool audit = false;
  std::uint8_t reserved_flags = 0;
  std::uint32_t max_in_flight_per_run = 0;  // 0: no per-run bound

  // Throws std::invalid_argument naming the first unacceptable member: an unknown concurrency, a
  // zero capacity or max_pending, an empty or malformed resource_key_template.
  void validate() const;
  // The template with its placeholders filled in for one call. Throws like validate() when the
  // template is malformed.
  std::string resource_key(std::string_view tool, std::string_view thread_id, const json& args) const;
};

class ToolResourceLimiter;

// Thread-safe map from exact tool names to policies, with a default.
class ToolExecutionPolicyRegistry {
 public:
  ToolExecutionPolicyRegistry() = default;
  // Both throw std::invalid_argument for a policy that does not validate, changing nothing.
  void upsert(std::string tool_name, ToolExecutionPolicy policy);
  void erase(std::string_view tool_name);
  void set_default(ToolExecutionPolicy policy);
  // The policy of that exact name, else the default.
  ToolExecutionPolicy resolve(std::string_view tool_name) const;
  // The limits shared by every controller built on this registry without a limiter of its own.
  std::shared_ptr<ToolResourceLimiter> limiter() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, ToolExecutionPolicy> policies_;
  ToolExecutionPolicy default_policy_;
  mutable std::shared_ptr<ToolResourceLimiter> limiter_;
};

class ToolExecutionAudit;

struct ToolExecutionControllerConfig {
  std::shared_ptr<ToolExecutionPolicyRegistry> policies;  // empty: the process-default policy
  std::shared_ptr<ToolResourceLimiter> limiter;           // shared resource limits across controllers
  std::shared_ptr<ToolExecutionAudit> audit;              // where admitted and refused calls are recorded
};

// One tool call as a controller sees it.
struct ToolInvocation {
  std::string tool;
  json args;  // what the tool receives
  std::string thread_id;
  // Whose call it is and which tool serves it: calls share a result only when both are the same.
  std::string owner_scope;
  const void* tool_identity = nullptr;
  // A wait for admission ends when either token is cancelled or the deadline passes.
  std::shared_ptr<graph::CancelToken> cancel_token;
  std::shared_ptr<graph::CancelToken> budget_cancel_token;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // What the run making the call runs inside (RunContext::dispatch_lineage): a call of a run started
  // by a tool call that holds this call's turn (or leads its shared execution) is part of that call,
  // and runs at once without a turn of its own instead of waiting for its own caller.
  std::shared_ptr<const DispatchLineage> lineage;
};

// A call its policy turned away (its queue was full, or it waited past queue_timeout_ms). The
// message says why, in words meant for the model.
class ToolRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A call's place under its policy, from enter() until it has run or is dropped. Dropping one that
// never ran leaves the line without holding anything up.
class ToolTicket;

// Enforces the registry's policies before every graph tool invocation.
class ToolExecutionController {
 public:
  explicit ToolExecutionController(ToolExecutionControllerConfig config);
  std::shared_ptr<ToolExecutionPolicyRegistry> policies() const;
  ToolExecutionPolicy resolve(std::string_view tool_name) const;

  // Used while an engine has no controller of its own: the default policy, process-wide limits.
  static std::shared_ptr<ToolExecutionController> process_default();

  // Takes the call's place in line at once, so calls entered one after another are admitted in
  // that order. Never waits.
  std::shared_ptr<ToolTicket> enter(const ToolInvocation& invocation) const;

  // Runs the call and gives its result; gives nothing when the call, once admitted, decided not to
  // run after all.
  using Execution = std::function<asio::awaitable<std::optional<std::string>>()>;

  // Waits for the ticket's turn, runs `execution`, then lets the next call in. Under SingleFlight
  // a call identical to one in flight (same owner scope, same tool identity, same name and
  // arguments) shares that execution's result (or exception) instead, and
  // runs by itself when that execution was cancelled or did not run. Throws ToolRefused when the
  // policy turns the call away and graph::CancelledError when the run stops while the call waits.
  static asio::awaitable<std::optional<std::string>> execute(std::shared_ptr<ToolTicket> ticket, Execution execution);
  // While its execution runs, the execution slot the ticket holds (nothing when its policy gives it
  // none): the execution hands it to work that may outlive its wait (ToolExecutionContext::occupancy),
  // and the slot is free again only once every holder has let go.
  static std::shared_ptr<const void> occupancy(const std::shared_ptr<ToolTicket>& ticket);
  // What the ticket's execution runs inside: `outer` with the turn it holds, or the shared execution
  // it leads, added. The execution hands it to the tool (ToolExecutionContext::dispatch_lineage),
  // so that runs the tool starts carry it to their own calls.
  static std::shared_ptr<const DispatchLineage> lineage_inside(const std::shared_ptr<ToolTicket>& ticket,
                                                               std::shared_ptr<const DispatchLineage> outer);

 private:
  ToolExecutionControllerConfig config_;
  std::shared_ptr<ToolResourceLimiter> limiter_;
};

}  // namespace quillmar
