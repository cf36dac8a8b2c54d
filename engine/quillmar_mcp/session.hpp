#pragma once
// One JSON-RPC session with an MCP server, shared by a client and the tools it produced.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "quillmar_core/cancel_token.hpp"
#include "quillmar_mcp/records.hpp"
#include "transport.hpp"

namespace quillmar::mcp {

// Protocol revisions this client speaks, newest first; the first is offered in the handshake.
extern const char* const kProtocolRevisions[];

class Session {
 public:
  // `label` names the server in messages: its URL or command line, credentials masked.
  explicit Session(std::unique_ptr<Transport> transport, std::string label = "MCP server");
  ~Session();

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool initialize(const std::string& client_name);
  void ensure_initialized();
  bool is_initialized() const { return initialized_.load(std::memory_order_acquire); }
  InitializeResult initialize_result() const;
  const std::string& label() const { return label_; }
  // Configured values a server may echo (header values, bearer tokens).
  std::vector<std::string> secrets() const { return transport_->secrets(); }

  // The `result` member of the response; a JSON-RPC error throws MCPError. A request ends early when
  // `stop` is cancelled or `deadline` passes: it is given up (the server is sent
  // notifications/cancelled, a late reply is dropped) and graph::CancelledError is thrown. The
  // synchronous form is driven on the calling thread, whose wait watch stops it too.
  json request(const std::string& method, json params, std::shared_ptr<graph::CancelToken> stop = nullptr);
  asio::awaitable<json> request_async(std::string method, json params, std::shared_ptr<graph::CancelToken> stop = nullptr,
                                      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

 private:
  json make_request(const std::string& method, json params);

  std::unique_ptr<Transport> transport_;
  std::string label_;
  std::atomic<long long> next_id_{1};
  std::atomic<bool> initialized_{false};
  std::mutex handshake_mutex_;  // serialises the handshake
  mutable std::mutex result_mutex_;
  InitializeResult init_result_;
};

// The result of a JSON-RPC response message for `method`, or MCPError for an error or a message
// without a result; the error's message as outside_error_text with `secrets` leaves it.
json response_result(const std::string& method, const json& response, const std::vector<std::string>& secrets = {});

// The params of a tools/call request; null arguments become an empty object.
json tool_call_params(const std::string& name, const json& arguments);

}  // namespace quillmar::mcp
