#include "http_transport.hpp"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "quillmar_llm/sse.hpp"
#include "quillmar_core/thread_pool.hpp"
#include "quillmar_mcp/errors.hpp"

namespace quillmar::mcp {

namespace {

constexpr std::chrono::milliseconds kSessionEndLimit{2000};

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
  thread_ = std::thread([this] { serve_io_context(io_); });
}

HttpTransport::~HttpTransport() {
  try {
    end_session();
  } catch (...) {
    // Ending the session is a courtesy to the server.
  }
  work_.reset();
  io_.stop();
  if (thread_.joinable()) thread_.join();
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
  auto short_limit = [](std::chrono::milliseconds limit) {
    return limit.count() <= 0 ? kSessionEndLimit : std::min(limit, kSessionEndLimit);
  };
  limits.connect_timeout = short_limit(limits.connect_timeout);
  limits.read_timeout = short_limit(limits.read_timeout);
  limits.total_timeout = short_limit(limits.total_timeout);
  llm::http_request(request, limits);  // 405 means the server does not end sessions this way
}

void HttpTransport::set_protocol_version(const std::string& version) {
  std::lock_guard<std::mutex> lock(mutex_);
  protocol_version_ = version;
}

llm::HttpOptions HttpTransport::options() const {
  llm::HttpOptions options;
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

// Reads a POST reply as it arrives. A JSON body is kept whole; an event stream is parsed event by
// event, its messages kept in order.
class ReplyReader {
 public:
  ReplyReader(std::size_t max_message_bytes, long long id) : events_(max_message_bytes), id_(id) {}

  void feed(std::string_view bytes) {
    if (!sniffed_) {
      std::size_t first = bytes.find_first_not_of(" \t\r\n");
      if (first == std::string_view::npos) {
        body_.append(bytes);
        return;
      }
      sniffed_ = true;
      stream_ = bytes[first] != '{' && bytes[first] != '[';
      if (stream_) {
        std::string leading = std::move(body_);
        body_.clear();
        feed_events(leading);
      }
    }
    if (stream_) {
      feed_events(bytes);
    } else {
      body_.append(bytes);
    }
  }

  bool is_stream() const { return stream_; }
  bool has_response() const { return has_response_; }
  const std::string& body() const { return body_; }

  // The messages of the whole stream (closing an unterminated last event).
  std::vector<json>& finish_stream() {
    events_.finish([this](const llm::SseEvent& event) { on_event(event); });
    return messages_;
  }
  std::vector<json>& messages() { return messages_; }

 private:
  void feed_events(std::string_view bytes) {
    events_.feed(bytes, [this](const llm::SseEvent& event) { on_event(event); });
  }

  void on_event(const llm::SseEvent& event) {
    if (!event.event.empty() && event.event != "message") return;
    json parsed = parse_json(event.data, false);
    if (parsed.is_discarded()) return;
    if (parsed.is_array()) {
      for (json& item : parsed) add(std::move(item));
    } else {
      add(std::move(parsed));
    }
  }

  void add(json message) {
    const json& id = json_member(message, "id");
    if (!json_member(message, "method").is_string() && id.is_number_integer() && id.get<long long>() == id_) {
      has_response_ = true;
    }
    messages_.push_back(std::move(message));
  }

  llm::SseReader events_;
  long long id_;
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
  std::exception_ptr failure;
  json reply;
  try {
    auto reader = std::make_shared<ReplyReader>(config_.max_message_bytes, id);
    // The handshake's reply carries the session id in its headers, so it is always read to the end.
    const bool may_stop_early = method != "initialize";
    llm::BodyCallback on_body = [reader, may_stop_early](std::string_view bytes) {
      reader->feed(bytes);
      if (may_stop_early && reader->has_response()) throw ResponseArrived{};
    };
    llm::HttpResponse response;
    bool arrived_early = false;
    try {
      response = co_await llm::http_request_async(
          make_request("POST", request.dump(-1, ' ', false, json::error_handler_t::replace)), options(), on_body);
    } catch (const ResponseArrived&) {
      arrived_early = true;
    } catch (const std::exception& error) {
      throw MCPError(method + ": HTTP request to the MCP server failed: " + error.what());
    }
    if (arrived_early) {
      reply = take_response(reader->messages(), id, method);
    } else {
      if (const std::string* session = response.header("mcp-session-id")) {
        if (!valid_session_id(*session)) throw MCPError(method + ": the MCP server sent a malformed session id");
        std::lock_guard<std::mutex> lock(mutex_);
        if (session_id_.empty()) session_id_ = *session;
      }
      check_status(response, method);
      std::vector<json> messages = reply_messages(response, *reader, method);
      reply = take_response(messages, id, method);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  done(failure, std::move(reply));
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

std::vector<json> HttpTransport::reply_messages(const llm::HttpResponse& response, ReplyReader& reader,
                                                const std::string& method) {
  std::string type = media_type(response.header("content-type"));
  if (type == "text/event-stream" && reader.is_stream()) {
    try {
      return std::move(reader.finish_stream());
    } catch (const std::exception& error) {
      throw MCPError(method + ": unreadable event stream from the MCP server: " + error.what());
    }
  }
  if (type == "application/json" && !reader.is_stream()) {
    json parsed = parse_json(reader.body(), false);
    if (parsed.is_discarded()) throw MCPError(method + ": the MCP server sent malformed JSON");
    std::vector<json> messages;
    if (parsed.is_array()) {
      for (json& item : parsed) messages.push_back(std::move(item));
    } else {
      messages.push_back(std::move(parsed));
    }
    return messages;
  }
  throw MCPError(method + ": the MCP server's reply does not match its content type '" + llm::error_excerpt(type) +
                 "'");
}

json HttpTransport::take_response(std::vector<json>& messages, long long id, const std::string& method) {
  json found;
  for (json& message : messages) {
    if (!message.is_object()) continue;
    const json& message_id = json_member(message, "id");
    if (json_member(message, "method").is_string()) {
      if (!message_id.is_null()) answer_server_request(message);
      continue;
    }
    if (found.is_null() && message_id.is_number_integer() && message_id.get<long long>() == id) {
      found = std::move(message);
    }
  }
  if (found.is_null()) throw MCPError(method + ": the MCP server's reply holds no response to the request");
  return found;
}

void HttpTransport::answer_server_request(const json& message) {
  const json reply = reply_to_server_request(message);
  llm::HttpRequest request = make_request("POST", reply.dump());
  llm::HttpOptions limits = options();
  asio::co_spawn(
      io_,
      [request = std::move(request), limits]() -> asio::awaitable<void> {
        try {
          co_await llm::http_request_async(request, limits);
        } catch (const std::exception&) {
          // Best effort: the server times its own request out.
        }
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
