#include "session.hpp"

#include <atomic>
#include <future>
#include <optional>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "quillmar_core/redact.hpp"
#include "quillmar_core/resume_on.hpp"
#include "quillmar_mcp/errors.hpp"

namespace quillmar::mcp {

const char* const kProtocolRevisions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

namespace {

constexpr const char* kClientVersion = "0.12.1";

bool is_supported_revision(const std::string& version) {
  for (const char* known : kProtocolRevisions) {
    if (version == known) return true;
  }
  return false;
}

}  // namespace

json response_result(const std::string& method, const json& response, const std::vector<std::string>& secrets) {
  if (!response.is_object()) throw MCPError(method + ": malformed JSON-RPC response");
  const json& error = json_member(response, "error");
  if (!error.is_null()) {
    std::string message = "(no message)";
    const json& text = json_member(error, "message");
    if (text.is_string()) message = redact_error_text(text.get<std::string>(), secrets);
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

Session::Session(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {}

Session::~Session() = default;

json Session::make_request(const std::string& method, json params) {
  json message = json::object();
  json_append_member(message, "jsonrpc", "2.0");
  json_append_member(message, "id", next_id_.fetch_add(1));
  json_append_member(message, "method", method);
  json_append_member(message, "params", std::move(params));
  return message;
}

void Session::start(const std::string& method, json params, Completion done) {
  transport_->send_request(make_request(method, std::move(params)), std::move(done));
}

json Session::request(const std::string& method, json params) {
  auto promise = std::make_shared<std::promise<json>>();
  std::future<json> reply = promise->get_future();
  start(method, std::move(params), [promise](std::exception_ptr error, json response) {
    if (error) {
      promise->set_exception(error);
    } else {
      promise->set_value(std::move(response));
    }
  });
  return response_result(method, reply.get(), transport_->secrets());
}

// The request is built, and the completion made, before the wait starts: asio runs the initiation
// where an exception would end the process, so it allocates nothing and hands a failed send to
// the awaiting coroutine instead.
asio::awaitable<json> Session::request_async(std::string method, json params) {
  using Handler = asio::async_result<asio::use_awaitable_t<>, void(std::exception_ptr, json)>::handler_type;
  struct Waiter {
    std::optional<Handler> handler;
    // Outstanding work keeps the awaiting executor's context from finishing (and being destroyed)
    // while the transport thread is still handing the reply over.
    std::optional<asio::executor_work_guard<asio::any_io_executor>> work;
    std::atomic<bool> completed{false};  // a send that failed may have handed `done` on already
    std::exception_ptr error;
    json response;
  };
  auto waiter = std::make_shared<Waiter>();
  json request = make_request(method, std::move(params));
  Completion done = [waiter](std::exception_ptr error, json response) {
    if (waiter->completed.exchange(true)) return;
    waiter->error = std::move(error);
    waiter->response = std::move(response);
    // Resume the awaiting coroutine on its own executor, never on the transport's thread.
    resume_on(waiter->work->get_executor(), [waiter]() {
      waiter->work.reset();
      std::move (*waiter->handler)(waiter->error, std::move(waiter->response));
    });
  };
  Completion failed = done;
  auto initiate = [this, &request, &done, &failed, &waiter](Handler handler) {
    waiter->work.emplace(asio::get_associated_executor(handler));
    waiter->handler.emplace(std::move(handler));
    try {
      transport_->send_request(request, std::move(done));
    } catch (...) {
      failed(std::current_exception(), json());
    }
  };
  json response = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, json)>(
      initiate, asio::use_awaitable);
  co_return response_result(method, response, transport_->secrets());
}

bool Session::initialize(const std::string& client_name) {
  std::lock_guard<std::mutex> lock(handshake_mutex_);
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
    throw MCPError("initialize: the server chose protocol revision '" + result.protocol_version +
                   "', which this client does not speak");
  }
  transport_->set_protocol_version(result.protocol_version);

  json notification = json::object();
  json_append_member(notification, "jsonrpc", "2.0");
  json_append_member(notification, "method", "notifications/initialized");
  transport_->send_notification(notification);

  {
    std::lock_guard<std::mutex> guard(result_mutex_);
    init_result_ = std::move(result);
  }
  initialized_.store(true, std::memory_order_release);
  return true;
}

void Session::ensure_initialized() {
  if (!is_initialized()) initialize("quillmar");
}

InitializeResult Session::initialize_result() const {
  std::lock_guard<std::mutex> lock(result_mutex_);
  return init_result_;
}

}  // namespace quillmar::mcp
