#pragma once
// The streamable HTTP transport: every message is a POST to one endpoint; the reply is either one
// JSON body or a server-sent event stream carrying the response.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "quillmar_core/cancel_token.hpp"
#include "quillmar_llm/http_client.hpp"
#include "quillmar_mcp/records.hpp"
#include "transport.hpp"

namespace quillmar::mcp {

class ReplyReader;

// Requests run as coroutines on one I/O thread owned by the transport, so any number overlap.
// The session id from the handshake and the negotiated revision go on every later request; the
// session is ended with DELETE when the transport is destroyed. Plain http:// only reaches
// loopback hosts; https verifies the server.
class HttpTransport : public Transport {
 public:
  HttpTransport(std::string url, MCPClientConfig config);
  ~HttpTransport() override;

  void send_request(const json& request, Completion done) override;
  void send_notification(const json& notification) override;
  void cancel_request(std::int64_t id, const std::string& reason) override;
  void set_protocol_version(const std::string& version) override;
  std::vector<std::string> secrets() const override;

 private:
  asio::awaitable<void> exchange(json request, Completion done);
  llm::HttpRequest make_request(std::string method, std::string body) const;
  llm::HttpOptions options(std::shared_ptr<graph::CancelToken> cancel_token = nullptr) const;
  // Throws MCPError for a reply status that carries no response.
  void check_status(const llm::HttpResponse& response, const std::string& method);
  // The response among the messages of a reply (an event stream when `stream`); answers server
  // requests met on the way.
  json take_response(std::vector<json>& messages, const std::string& method, bool stream);
  void answer_server_request(const json& message);
  // Posts `message` from the transport's thread without waiting, with a short limit; failures are
  // ignored, and the message is dropped while kMaxBackgroundPosts others are in flight.
  void post_in_background(const json& message);
  void end_session();

  std::string url_;
  MCPClientConfig config_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;

  mutable std::mutex mutex_;  // guards session_id_, protocol_version_, in_flight_ and background_posts_
  std::string session_id_;
  std::string protocol_version_;
  std::map<std::int64_t, std::shared_ptr<graph::CancelToken>> in_flight_;  // by request id
  int background_posts_ = 0;
};

}  // namespace quillmar::mcp
