#pragma once
// The seam between the JSON-RPC session and the two wire transports.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "quillmar_core/json.hpp"

namespace quillmar::mcp {

// Receives the whole JSON-RPC response message, or the failure that stopped the request. Runs
// exactly once, on a transport thread or inline in send_request, never under a transport lock.
using Completion = std::function<void(std::exception_ptr, json)>;

// Request limits longer than this (about a century) are cut to it, so that adding a limit to the
// steady clock's nanosecond count can never overflow into a deadline in the past.
inline constexpr std::chrono::milliseconds kLongestRequestLimit = std::chrono::hours(24 * 365 * 100);

// The answer to a request the server sent us: a result for "ping", "Method not found" otherwise.
inline json reply_to_server_request(const json& message) {
  json reply = json::object();
  json_append_member(reply, "jsonrpc", "2.0");
  json_append_member(reply, "id", json_member(message, "id"));
  if (json_member(message, "method") == "ping") {
    json_append_member(reply, "result", json::object());
  } else {
    json error = json::object();
    json_append_member(error, "code", -32601);
    json_append_member(error, "message", "Method not found");
    json_append_member(reply, "error", std::move(error));
  }
  return reply;
}

// The notice that tells the server to stop working on request `id`.
inline json cancelled_notification(std::int64_t id, const std::string& reason) {
  json params = json::object();
  json_append_member(params, "requestId", id);
  json_append_member(params, "reason", reason);
  json notice = json::object();
  json_append_member(notice, "jsonrpc", "2.0");
  json_append_member(notice, "method", "notifications/cancelled");
  json_append_member(notice, "params", std::move(params));
  return notice;
}

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one request (its integer `id` already set) and arranges for `done` to run.
  virtual void send_request(const json& request, Completion done) = 0;
  // Sends one notification, ahead of any message sent after it; may return before it is written.
  virtual void send_notification(const json& notification) = 0;
  // Gives up request `id`: its completion never runs (a late reply is dropped) and the server is
  // sent notifications/cancelled. Returns without waiting for the server.
  virtual void cancel_request(std::int64_t id, const std::string& reason) = 0;
  // Called once after the handshake with the negotiated revision.
  virtual void set_protocol_version(const std::string& version) { (void)version; }
  // Configured values a server may echo in its errors (header values, bearer tokens included).
  virtual std::vector<std::string> secrets() const { return {}; }
};

}  // namespace quillmar::mcp
