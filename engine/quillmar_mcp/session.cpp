/*
 * Carries JSON-RPC over a Transport: make_request numbers each message, request_async sends it and
 * suspends until the transport's completion fires, `stop` is cancelled or the deadline passes, and
 * response_result extracts the result or throws MCPError. The synchronous request drives that
 * coroutine on a private io_context on the caller's thread. initialize performs the handshake once
 * under handshake_mutex_: it offers the newest revision, rejects one it does not know, passes the
 * accepted revision to the transport and sends notifications/initialized before marking the
 * session initialized.
 */
#include "session.hpp"

#include <mutex>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "quillmar_core/async_signal.hpp"
#include "quillmar_core/errors.hpp"
#include "quillmar_core/linked_cancel_token.hpp"
#include "quillmar_core/redact.hpp"
#include "quillmar_core/wait_watch.hpp"
#include "quillmar_llm/error_body.hpp"
#include "quillmar_mcp/errors.hpp"

namespace quillmar::mcp {

const char* const kProtocolRevisions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

namespace {

constexpr const char* kClientVersion = "0.12.1";

// Exact string match against each listed revision.
bool is_supported_revision(const std::string& version) {
  for (const char* known : kProtocolRevisions) {
    if (version == known) return true;
  }
  return false;
}

}  // namespace

// The error member is checked first, so a message carrying both error and result throws; e.g. code
// -32601 on tools/call gives "tools/call failed: <text> (JSON-RPC error -32601)". A non-integer
// code prints "?", and a present null result is returned as null.
json response_result(const std::string& method, const json& response, const std::vector<std::string>& secrets) {
  if (!response.is_object()) throw MCPError(method + ": malformed JSON-RPC response");
  const json& error = json_member(response, "error");
  if (!error.is_null()) {
    const std::string text = llm::error_member_message(error);
    const std::string message = text.empty() ? "(no message)" : outside_error_text(text, secrets);
    const json& code = json_member(error, "code");
    std::string code_text = code.is_number_integer() ? std::to_string(code.get<long long>()) : "?";
    throw MCPError(method + " failed: " + message + " (JSON-RPC error " + code_text + ")");
  }
  auto it = response.find("result");
  if (it == response.end()) throw MCPError(method + ": JSON-RPC response has neither result nor error");
  return *it;
}

json tool_call_params(const std::string& name, const json& arguments) {
  json params = json::object();
  json_append_member(params, "name", name);
  json_append_member(params, "arguments", arguments.is_null() ? json::object() : arguments);
  return params;
}

Session::Session(std::unique_ptr<Transport> transport, std::string label)
    : transport_(std::move(transport)), label_(std::move(label)) {}

Session::~Session() = default;

json Session::make_request(const std::string& method, json params) {
  json message = json::object();
  json_append_member(message, "jsonrpc", "2.0");
  // fetch_add gives each request a distinct id, starting at 1, even when sessions are shared
  // across threads.
  json_append_member(message, "id", next_id_.fetch_add(1));
  json_append_member(message, "method", method);
  json_append_member(message, "params", std::move(params));
  return message;
}

json Session::request(const std::string& method, json params, std::shared_ptr<graph::CancelToken> stop) {
  // The watched token links `stop` with the calling thread's wait watch, so either ends the
  // request.
  LinkedCancelToken watched = LinkedCancelToken::watched(std::move(stop));
  // run_watched drives the single-threaded context until the coroutine finishes; reply.get() then
  // returns its result or rethrows its exception.
  asio::io_context io(1);
  auto reply = asio::co_spawn(io, request_async(method, std::move(params), watched.token()), asio::use_future);
  run_watched(io);
  return reply.get();
}

asio::awaitable<json> Session::request_async(std::string method, json params, std::shared_ptr<graph::CancelToken> stop,
                                             std::optional<std::chrono::steady_clock::time_point> deadline) {
  // Already cancelled: nothing is sent and no id is used.
  if (stop && stop->is_cancelled()) throw graph::CancelledError("cancelled");
  struct Reply {
    std::mutex mutex;
    bool done = false;
    std::exception_ptr error;
    json response;
  };
  // The completion holds its own reference, so a reply arriving after the coroutine gave up still
  // has somewhere to land and is simply dropped.
  auto reply = std::make_shared<Reply>();
  AsyncSignal arrived;
  json message = make_request(method, std::move(params));
  const std::int64_t id = json_member(message, "id").get<std::int64_t>();
  transport_->send_request(message, [reply, arrived](std::exception_ptr error, json response) {
    {
      std::lock_guard<std::mutex> lock(reply->mutex);
      reply->done = true;
      reply->error = error;
      reply->response = std::move(response);
    }
    arrived.fire();
  });
  // The wait also ends on stop or deadline, so the done flag, read under the lock, tells an answer
  // from a give-up.
  co_await await_signal_or_stop(arrived, stop, deadline);
  bool answered = false;
  {
    std::lock_guard<std::mutex> lock(reply->mutex);
    answered = reply->done;
  }
  if (!answered) {
    // The server is told why: "deadline exceeded" if the deadline has passed, otherwise
    // "cancelled"; the caller sees CancelledError either way.
    const bool late = deadline && std::chrono::steady_clock::now() >= *deadline;
    transport_->cancel_request(id, late ? "deadline exceeded" : "cancelled");
    throw graph::CancelledError("cancelled");
  }
  // A transport failure is rethrown before the response is parsed.
  if (reply->error) std::rethrow_exception(reply->error);
  co_return response_result(method, reply->response, transport_->secrets());
}

bool Session::initialize(const std::string& client_name) {
  std::lock_guard<std::mutex> lock(handshake_mutex_);
  // Checked under the lock so concurrent callers wait for one handshake; a handshake that throws
  // leaves initialized_ false and a later call retries.
  if (initialized_.load(std::memory_order_acquire)) return true;

  json client_info = json::object();
  json_append_member(client_info, "name", client_name);
  json_append_member(client_info, "version", kClientVersion);
  json params = json::object();
  json_append_member(params, "protocolVersion", kProtocolRevisions[0]);
  json_append_member(params, "capabilities", json::object());
  json_append_member(params, "clientInfo", std::move(client_info));

  InitializeResult result = parse_initialize_result(request("initialize", std::move(params)));
  if (!is_supported_revision(result.protocol_version)) {
    throw MCPError("initialize: the server chose protocol revision '" + llm::error_excerpt(result.protocol_version) +
                   "', which this client does not speak");
  }
  // Set before the notification so that it and every later message carry the accepted revision.
  transport_->set_protocol_version(result.protocol_version);

  json notification = json::object();
  json_append_member(notification, "jsonrpc", "2.0");
  json_append_member(notification, "method", "notifications/initialized");
  transport_->send_notification(notification);

  {
    std::lock_guard<std::mutex> guard(result_mutex_);
    init_result_ = std::move(result);
  }
  // Stored last, so a true is_initialized means the result and the transport's revision are
  // already in place.
  initialized_.store(true, std::memory_order_release);
  return true;
}

void Session::ensure_initialized() {
  if (!is_initialized()) initialize("quillmar");
}

// Before a successful handshake this returns a default-constructed record.
InitializeResult Session::initialize_result() const {
  std::lock_guard<std::mutex> lock(result_mutex_);
  return init_result_;
}

}  // namespace quillmar::mcp
