#pragma once
// Client for one A2A agent: JSON-RPC over HTTP with agent-card discovery.
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "quillmar_a2a/records.hpp"

namespace quillmar::a2a {

// Safe for concurrent calls: each request opens its own connection. Every request goes to the
// base URL given here, never to an address named by the agent card. Plain http:// is accepted for
// loopback hosts only. Failures throw std::runtime_error (std::invalid_argument for a bad URL).
class A2AClient {
 public:
  explicit A2AClient(std::string base_url);

  const std::string& base_url() const { return base_url_; }
  // Per-request limit (30 s to begin with); zero is the shortest limit, one second; a negative
  // count waits without a limit.
  void set_timeout(std::chrono::seconds timeout);

  // GET {base_url}/.well-known/agent-card.json, kept after the first success unless `force`.
  AgentCard fetch_agent_card(bool force = false);
  // message/send with one text part; non-empty ids continue a task and conversation. An agent that
  // answers with a bare message gives a completed task holding both messages in its history.
  Task send_message_sync(const std::string& text, const std::string& task_id, const std::string& context_id);
  // tasks/get; a positive history_length asks for at most that many messages of history.
  Task get_task(const std::string& task_id, std::int32_t history_length);
  Task cancel_task(const std::string& task_id);

 private:
  json rpc(const std::string& method, json params);
  std::string get(const std::string& url);

  std::string base_url_;
  std::string endpoint_;  // base_url_ without a trailing slash
  std::atomic<std::int64_t> timeout_seconds_{30};
  std::mutex card_mutex_;
  std::optional<AgentCard> card_;
  std::atomic<std::int64_t> next_id_{1};
};

}  // namespace quillmar::a2a
