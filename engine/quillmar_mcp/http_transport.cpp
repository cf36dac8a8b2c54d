#include "http_transport.hpp"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "quillmar_core/host_lock.hpp"
#include "quillmar_core/json_memory.hpp"
#include "quillmar_llm/error_body.hpp"
#include "quillmar_llm/sse.hpp"
#include "quillmar_core/thread_pool.hpp"
#include "quillmar_mcp/errors.hpp"

namespace quillmar::mcp {

namespace {

constexpr std::chrono::milliseconds kSessionEndLimit{2000};
// Answers to server requests and cancellation notices are posted in the background, at most this
// many at a time, each within kSessionEndLimit; beyond it they are dropped.
constexpr int kMaxBackgroundPosts = 4;

// A limit of the transport's, cut to kSessionEndLimit (zero meaning none).
std::chrono::milliseconds short_limit(std::chrono::milliseconds limit) {
  return limit.count() <= 0 ? kSessionEndLimit : std::min(limit, kSessionEndLimit);
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The media type of a Content-Type value, lower case, without parameters.
std::string media_type(const std::string* content_type) {
  if (content_type == nullptr) return {};
  std::string type = lower(content_type->substr(0, content_type->find(';')));
  type.erase(0, type.find_first_not_of(" \t"));
  type.erase(type.find_last_not_of(" \t") + 1);
  return type;
}

bool valid_session_id(const std::string& id) {
  if (id.empty()) return false;
  return std::all_of(id.begin(), id.end(), [](unsigned char c) { return c >= 0x21 && c <= 0x7E; });
}

}  // namespace

HttpTransport::HttpTransport(std::string url, MCPClientConfig config)
    : url_(std::move(url)), config_(std::move(config)), work_(asio::make_work_guard(io_)) {
  llm::Url parsed;
  try {
    parsed = llm::parse_url(url_);
  } catch (const std::exception&) {
    // The URL itself is left out of the message: it may carry a credential.
    throw MCPError("invalid MCP server URL: expected an absolute http:// or https:// URL");
  }
  if (!parsed.tls() && !llm::is_loopback_host(parsed.host)) {
    throw MCPError("plain http:// MCP servers are accepted on loopback hosts only; use https://");
  }
  for (const auto& [name, value] : config_.headers) {
    try {
      llm::check_header(name, value);
    } catch (const std::exception&) {
      throw MCPError("invalid MCP client header '" + llm::error_excerpt(name) +
                     "': bad name or control characters in the value");
    }
  }
  thread_ = start_thread("the MCP client's transport thread", [this] { serve_io_context(io_); });
}

HttpTransport::~HttpTransport() {
  HostLockReleased unlocked;  // ending the session waits for the transport's thread
  try {
    end_session();
  } catch (...) {
    // Ending the session is a courtesy to the server.
  }
  work_.reset();
  io_.stop();
  join_unless_self(thread_);
}

void HttpTransport::end_session() {
  std::string session_id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    session_id = session_id_;
  }
  if (session_id.empty()) return;
  llm::HttpRequest request = make_request("DELETE", {});
  llm::HttpOptions limits = options();
  limits.connect_timeout = short_limit(limits.connect_timeout);
  limits.read_timeout = short_limit(limits.read_timeout);
  limits.total_timeout = short_limit(limits.total_timeout);
  llm::http_request(request, limits);  // 405 means the server does not end sessions this way
}

void HttpTransport::set_protocol_version(const std::string& version) {
  std::lock_guard<std::mutex> lock(mutex_);
  protocol_version_ = version;
}

llm::HttpOptions HttpTransport::options(std::shared_ptr<graph::CancelToken> cancel_token) const {
  llm::HttpOptions options;
  options.cancel_token = std::move(cancel_token);
  std::chrono::milliseconds limit = config_.request_timeout.count() > 0
                                        ? std::min(config_.request_timeout, kLongestRequestLimit)
                                        : std::chrono::milliseconds(0);
  options.connect_timeout = limit;
  options.read_timeout = limit;
  options.total_timeout = limit;
  options.max_body_bytes = config_.max_message_bytes;
  options.allow_insecure_loopback = true;  // the constructor already refused non-loopback http://
  return options;
}

llm::HttpRequest HttpTransport::make_request(std::string method, std::string body) const {
  llm::HttpRequest request;
  request.method = std::move(method);
  request.url = url_;
  request.body = std::move(body);
  if (request.method == "POST") {
    request.headers.push_back({"Content-Type", "application/json", false});
    request.headers.push_back({"Accept", "application/json, text/event-stream", false});
  }
  for (const auto& [name, value] : config_.headers) request.headers.push_back({name, value, true});
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_id_.empty()) request.headers.push_back({"Mcp-Session-Id", session_id_, false});
  if (!protocol_version_.empty()) request.headers.push_back({"MCP-Protocol-Version", protocol_version_, false});
  return request;
}

void HttpTransport::send_request(const json& request, Completion done) {
  asio::co_spawn(io_, exchange(request, std::move(done)), asio::detached);
}

namespace {

// Thrown from the body callback once the response has arrived on an event stream that the server
// keeps open after it.
struct ResponseArrived {};

}  // namespace

// Reads a POST reply as it arrives, framed as its content type says: a JSON body is kept whole, an
// event stream is parsed event by event and its messages kept in order. A body whose first bytes
// show the other framing is refused at once.
class ReplyReader {
 public:
  ReplyReader(std::size_t max_message_bytes, long long id, std::string method)
      : events_(max_message_bytes),
        budget_(reply_memory_limit(max_message_bytes), "the MCP server"),
        id_(id),
        method_(std::move(method)) {}

  // The media type from the reply's headers; throws MCPError for one the transport does not read.
  void expect(std::string type) {
    if (type != kJson && type != kEventStream) throw mismatch(type);
    stream_ = type == kEventStream;
    type_ = std::move(type);
  }

  void feed(std::string_view bytes) {
    if (type_.empty()) throw mismatch(type_);
    if (!sniffed_) {
      std::size_t first = bytes.find_first_not_of(" \t\r\n");
      if (first != std::string_view::npos) {
        sniffed_ = true;
        bool json_body = bytes[first] == '{' || bytes[first] == '[';
        if (json_body == stream_) throw mismatch(type_);
      }
    }
    if (stream_) {
      events_.feed(bytes, [this](const llm::SseEvent& event) { on_event(event); });
    } else {
      body_.append(bytes);
    }
  }

  bool is_stream() const { return stream_; }
  bool has_response() const { return has_response_; }

  // The messages of the whole reply (an unterminated last event included).
  std::vector<json>& finish() {
    if (type_.empty()) throw mismatch(type_);
    if (stream_) {
      events_.finish([this](const llm::SseEvent& event) { on_event(event); });
      return messages_;
    }
    json parsed = parse(body_);
    if (parsed.is_discarded()) throw MCPError(method_ + ": the MCP server sent malformed JSON");
    add_all(std::move(parsed));
    return messages_;
  }
  std::vector<json>& messages() { return messages_; }

 private:
  static constexpr const char* kJson = "application/json";
  static constexpr const char* kEventStream = "text/event-stream";

  MCPError mismatch(const std::string& type) const {
    return MCPError(method_ + ": the MCP server's reply does not match its content type '" +
                    llm::error_excerpt(type) + "'");
  }

  void on_event(const llm::SseEvent& event) {
    if (!event.event.empty() && event.event != "message") return;
    if (event.data.empty()) return;  // an event that only sets an id or a retry delay
    json parsed = parse(event.data);
    if (parsed.is_discarded()) throw MCPError(method_ + ": the MCP server sent malformed JSON in its event stream");
    add_all(std::move(parsed));
  }

  // The messages of one reply are kept together, so they share one budget.
  json parse(std::string_view text) {
    try {
      return parse_json_within(text, budget_);
    } catch (const JsonMemoryError& error) {
      throw MCPError(method_ + ": " + error.what());
    }
  }

  void add_all(json parsed) {
    if (parsed.is_array()) {
      for (json& item : parsed) add(std::move(item));
    } else {
      add(std::move(parsed));
    }
  }

  // Keeps server requests and notifications, and the one response to the request; anything else
  // breaks the exchange.
  void add(json message) {
    if (!message.is_object()) throw not_a_message();
    if (message.contains("method")) {
      if (!json_member(message, "method").is_string()) throw not_a_message();
    } else if (message.contains("id") || message.contains("result") || message.contains("error")) {
      const json& id = json_member(message, "id");
      if (!id.is_number_integer() || id.get<long long>() != id_) {
        throw MCPError(method_ + ": the MCP server sent a response to another request (id " +
                       llm::error_excerpt(id.dump(-1, ' ', false, json::error_handler_t::replace)) + ")");
      }
      if (has_response_) throw MCPError(method_ + ": the MCP server sent a second response to the request");
      has_response_ = true;
    } else {
      throw not_a_message();
    }
    messages_.push_back(std::move(message));
  }

  MCPError not_a_message() const {
    return MCPError(method_ + ": the MCP server's reply holds an item that is not a JSON-RPC message");
  }

  llm::SseReader events_;
  JsonMemoryBudget budget_;
  long long id_;
  std::string method_;
  std::string type_;
  bool sniffed_ = false;
  bool stream_ = false;
  bool has_response_ = false;
  std::string body_;
  std::vector<json> messages_;
};

asio::awaitable<void> HttpTransport::exchange(json request, Completion done) {
  const long long id = json_member(request, "id").get<long long>();
  const json& method_member = json_member(request, "method");
  const std::string method = method_member.is_string() ? method_member.get<std::string>() : std::string();
  auto cancelled = std::make_shared<graph::CancelToken>();  // cancel_request gives the request up
  {
    std::lock_guard<std::mutex> lock(mutex_);
    in_flight_[id] = cancelled;
  }
  std::exception_ptr failure;
  json reply;
  try {
    auto reader = std::make_shared<ReplyReader>(config_.max_message_bytes, id, method);
    // The handshake's reply carries the session id in its headers, so it is always read to the end.
    const bool may_stop_early = method != "initialize";
    llm::HeadCallback on_head = [this, reader, method](const llm::HttpResponse& head) {
      check_status(head, method);
      reader->expect(media_type(head.header("content-type")));
    };
    llm::BodyCallback on_body = [reader, may_stop_early](std::string_view bytes) {
      reader->feed(bytes);
      if (may_stop_early && reader->has_response()) throw ResponseArrived{};
    };
    llm::HttpResponse response;
    bool arrived_early = false;
    try {
      response = co_await llm::http_request_async(
          make_request("POST", request.dump(-1, ' ', false, json::error_handler_t::replace)), options(cancelled),
          on_body, on_head);
    } catch (const ResponseArrived&) {
      arrived_early = true;
    } catch (const MCPError&) {
      throw;
    } catch (const std::exception& error) {
      throw MCPError(method + ": HTTP request to the MCP server failed: " + error.what());
    }
    if (arrived_early) {
      reply = take_response(reader->messages(), method, true);
    } else {
      if (const std::string* session = response.header("mcp-session-id")) {
        if (!valid_session_id(*session)) throw MCPError(method + ": the MCP server sent a malformed session id");
        std::lock_guard<std::mutex> lock(mutex_);
        if (session_id_.empty()) session_id_ = *session;
      }
      check_status(response, method);
      reply = take_response(reader->finish(), method, reader->is_stream());
    }
  } catch (...) {
    failure = std::current_exception();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    in_flight_.erase(id);
  }
  if (!cancelled->is_cancelled()) done(failure, std::move(reply));
}

void HttpTransport::cancel_request(std::int64_t id, const std::string& reason) {
  std::shared_ptr<graph::CancelToken> cancelled;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = in_flight_.find(id);
    if (it == in_flight_.end()) return;  // answered or failed meanwhile
    cancelled = std::move(it->second);
    in_flight_.erase(it);
  }
  cancelled->cancel();  // closes the request's connection; its late reply is never read
  post_in_background(cancelled_notification(id, reason));
}

std::vector<std::string> HttpTransport::secrets() const {
  // The server may echo a configured header, bearer token included.
  std::vector<std::string> values;
  for (const auto& [name, value] : config_.headers) values.push_back(value);
  return values;
}

void HttpTransport::check_status(const llm::HttpResponse& response, const std::string& method) {
  if (response.status == 404) {
    bool had_session;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      had_session = !session_id_.empty();
    }
    if (had_session) throw MCPError(method + ": the MCP server no longer knows this session (HTTP 404)");
  }
  if (response.status < 200 || response.status >= 300) {
    throw MCPError(method + ": the MCP server answered HTTP " + std::to_string(response.status) + ": " +
                   llm::error_excerpt(response.body, secrets()));
  }
  if (response.status == 202) throw MCPError(method + ": the MCP server accepted the request without a reply");
}

json HttpTransport::take_response(std::vector<json>& messages, const std::string& method, bool stream) {
  json found;
  for (json& message : messages) {
    if (json_member(message, "method").is_string()) {
      if (!json_member(message, "id").is_null()) answer_server_request(message);
    } else {
      found = std::move(message);  // ReplyReader keeps one response only, the request's
    }
  }
  if (found.is_null() && stream) {
    throw MCPError(method + ": the MCP server's event stream ended before the response to the request");
  }
  if (found.is_null()) throw MCPError(method + ": the MCP server's reply holds no response to the request");
  return found;
}

void HttpTransport::answer_server_request(const json& message) { post_in_background(reply_to_server_request(message)); }

void HttpTransport::post_in_background(const json& message) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (background_posts_ >= kMaxBackgroundPosts) return;
    ++background_posts_;
  }
  llm::HttpRequest request = make_request("POST", message.dump(-1, ' ', false, json::error_handler_t::replace));
  llm::HttpOptions limits = options();
  limits.connect_timeout = short_limit(limits.connect_timeout);
  limits.read_timeout = short_limit(limits.read_timeout);
  limits.total_timeout = short_limit(limits.total_timeout);
  // Runs on the transport's thread, which is joined before the transport goes; a post still open
  // then is closed with the I/O context.
  asio::co_spawn(
      io_,
      [this, request = std::move(request), limits]() -> asio::awaitable<void> {
        try {
          co_await llm::http_request_async(request, limits);
        } catch (...) {
          // Best effort: the server ends its own request, or times ours out.
        }
        std::lock_guard<std::mutex> lock(mutex_);
        --background_posts_;
      },
      asio::detached);
}

void HttpTransport::send_notification(const json& notification) {
  llm::HttpResponse response;
  try {
    response = llm::http_request(make_request("POST", notification.dump(-1, ' ', false, json::error_handler_t::replace)),
                                 options());
  } catch (const std::exception& error) {
    throw MCPError(std::string("notification to the MCP server failed: ") + error.what());
  }
  if (response.status < 200 || response.status >= 300) {
    throw MCPError("the MCP server refused a notification with HTTP " + std::to_string(response.status));
  }
}

}  // namespace quillmar::mcp
