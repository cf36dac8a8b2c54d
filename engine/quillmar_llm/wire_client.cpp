/*
 * Sends one chat completion to a vendor described by a wire schema and turns the reply into a
 * ChatCompletion. WireClient::request_for and options_for build the POST from the schema and
 * settings, call or call_async send it over HTTP or a WebSocket, and result checks the status
 * before parsing anything. A streamed body is pushed chunk by chunk into a StreamDecoder, which
 * picks server-sent events or a plain JSON body from its first non-space byte and hands each event
 * to a ReplyAssembler. result finishes the decoder only after a 2xx status, and errors that could
 * quote the reply are rethrown with the API key redacted.
 */
#include "wire_client.hpp"

#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <cctype>
#include <charconv>
#include <cmath>
#include <ctime>
#include <stdexcept>

#include "quillmar_core/errors.hpp"
#include "quillmar_core/json_memory.hpp"
#include "quillmar_core/redact.hpp"
#include "quillmar_llm/sse.hpp"

namespace quillmar::llm {
namespace {

// Retry-After as seconds: a number of seconds or an HTTP date; -1 when absent or unreadable.
int retry_after_seconds(const HttpResponse& response) {
  const std::string* value = response.header("retry-after");
  if (!value || value->empty()) return -1;
  double seconds = 0;
  // The whole header must parse as a number, so "2.5" rounds up to 3 seconds, while "2 s" falls
  // through to the date form and is rejected there.
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), seconds);
  if (ec == std::errc() && end == value->data() + value->size()) {
    // Written as a negated comparison so that negative values and NaN both give -1.
    if (!(seconds >= 0)) return -1;
    // Values above 1e9, infinity included, are capped so the cast stays within int.
    return seconds > 1e9 ? 1000000000 : static_cast<int>(std::ceil(seconds));
  }
  std::tm tm{};
  // A date is taken only when it fills the whole header in the fixed GMT form; any trailing text
  // rejects it.
  if (const char* rest = strptime(value->c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm); rest && *rest == '\0') {
    // timegm reads the parsed fields as UTC, and a date already past gives 0.
    double delta = std::difftime(timegm(&tm), std::time(nullptr));
    return delta <= 0 ? 0 : static_cast<int>(std::min(delta, 1e9));
  }
  return -1;
}

// Drops every trailing slash so that base plus an endpoint beginning with / never doubles it:
// "host/v1//" becomes "host/v1".
std::string trim_base(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace

// Turns a streamed body into ReplyAssembler events: server-sent events, or a plain JSON reply
// from a server that did not stream.
class StreamDecoder {
 public:
  // Keeps references to the schema, the settings' API key and the callback, so all three must
  // outlive the decoder. The schema's stream.done string, when set, marks an event that carries
  // nothing.
  StreamDecoder(const WireSchema& schema, const WireSettings& settings, const ChunkCallback* on_chunk)
      : schema_(schema),
        assembler_(schema),
        sse_(settings.max_line_bytes),
        on_chunk_(on_chunk),
        api_key_(settings.api_key),
        max_reply_bytes_(settings.max_response_bytes) {
    const json& done = json_member(schema.stream, "done");
    if (done.is_string()) done_ = done.get<std::string>();
  }

  void feed(std::string_view bytes) {
    // Until a non-space byte arrives the mode stays undecided, and chunks holding only whitespace
    // are dropped.
    if (mode_ == Mode::unknown) {
      std::size_t i = 0;
      while (i < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[i]))) ++i;
      if (i == bytes.size()) return;
      // A body opening with { or [ is treated as a reply from a server that did not stream;
      // anything else is read as SSE.
      mode_ = bytes[i] == '{' || bytes[i] == '[' ? Mode::json : Mode::sse;
    }
    if (mode_ == Mode::json) {
      // A JSON body is only buffered here and is parsed whole in finish.
      raw_.append(bytes);
    } else {
      sse_.feed(bytes, [this](const SseEvent& e) { handle(e); });
    }
  }

  // Used for WebSocket messages: the message's string "type" member plays the part of the SSE
  // event name, and is empty when absent or not a string.
  void message(const json& data) {
    const json& type = json_member(data, "type");
    deliver(type.is_string() ? type.get_ref<const std::string&>() : std::string_view(), data);
  }

  // Flushes any SSE event still pending. A buffered JSON array has each element delivered as a
  // stream event, while an object is assembled as one whole reply whose full text reaches the
  // callback as a single chunk. An empty body leaves the mode unknown and returns the stream
  // assembler's result.
  ChatCompletion finish() {
    if (mode_ == Mode::sse) sse_.finish([this](const SseEvent& e) { handle(e); });
    if (mode_ == Mode::json) {
      json doc = parse_reply_json(raw_, max_reply_bytes_, schema_.name);
      if (doc.is_discarded()) throw std::runtime_error(schema_.name + " sent a malformed reply");
      if (doc.is_array()) {
        for (const json& item : doc) deliver("", item);
      } else {
        // A separate assembler, so that the schema's response extractor reads the object rather
        // than its stream rules.
        ReplyAssembler whole(schema_);
        whole.reply(doc);
        ChatCompletion completion = whole.finish();
        if (on_chunk_ && *on_chunk_ && !completion.message.content.empty()) (*on_chunk_)(completion.message.content);
        return completion;
      }
    }
    return assembler_.finish();
  }

 private:
  enum class Mode { unknown, sse, json };

  void handle(const SseEvent& event) {
    // Empty data and the done marker carry nothing to assemble.
    if (event.data.empty() || (!done_.empty() && event.data == done_)) return;
    // Each event is read and let go: its own budget is the reply's.
    json data = parse_reply_json(event.data, max_reply_bytes_, schema_.name);
    if (data.is_discarded()) throw std::runtime_error(schema_.name + " sent a malformed stream event");
    deliver(event.event, data);
  }

  // Cancellation, rate-limit and JSON-depth errors pass unchanged so callers can still catch them
  // by type. A ReplyError and any other runtime_error are rethrown as runtime_error with the API
  // key taken out.
  void deliver(std::string_view name, const json& data) {
    try {
      assembler_.event(name, data, on_chunk_);
    } catch (const graph::CancelledError&) {
      throw;
    } catch (const RateLimitError&) {
      throw;
    } catch (const JsonDepthError&) {
      throw;
    } catch (const ReplyError& e) {
      throw e.redacted(api_key_);
    } catch (const std::runtime_error& e) {
      // The assembler's own errors may quote the reply, key included.
      throw std::runtime_error(redact_error_text(e.what(), {api_key_}));
    }
  }

  const WireSchema& schema_;
  ReplyAssembler assembler_;
  SseReader sse_;
  const ChunkCallback* on_chunk_;
  // Refers into the settings passed to the constructor.
  const std::string& api_key_;
  std::uint64_t max_reply_bytes_;
  std::string done_;
  Mode mode_ = Mode::unknown;
  std::string raw_;
};

// Fills the base URL and auth header from the schema when the settings leave them empty, then
// checks the full URL and every header before any request is made.
WireClient::WireClient(WireSchema schema, WireSettings settings)
    : schema_(std::move(schema)), settings_(std::move(settings)) {
  if (settings_.base_url.empty()) settings_.base_url = schema_.base_url;
  settings_.base_url = trim_base(settings_.base_url);
  if (settings_.auth_header.empty()) settings_.auth_header = schema_.auth_header;
  parse_url(settings_.base_url + schema_.endpoint);
  if (!settings_.api_key.empty()) check_header(settings_.auth_header, settings_.auth_prefix + settings_.api_key);
  // The prefix is also checked on its own, so a bad prefix is caught even when no key is set.
  check_header(settings_.auth_header, settings_.auth_prefix);
  for (const auto& [name, value] : schema_.headers) check_header(name, value);
  // Asking for WebSocket with a schema that describes none fails here rather than on the first
  // call.
  if (settings_.use_websocket && schema_.websocket.is_null()) {
    throw std::invalid_argument("schema \"" + schema_.name + "\" has no WebSocket transport");
  }
}

std::string WireClient::redact(const std::string& text) const { return redact_error_text(text, {settings_.api_key}); }

HttpRequest WireClient::request_for(const CompletionParams& params, bool stream) const {
  // The call's model and routing win; the settings' defaults fill in when those are empty or null.
  const std::string& model = params.model.empty() ? settings_.default_model : params.model;
  json routing = params.provider_routing.is_null() ? settings_.provider_routing : params.provider_routing;
  HttpRequest request;
  request.method = "POST";
  request.url = settings_.base_url + endpoint_path(schema_, model, stream);
  // Reserves room for the fixed headers plus the schema's own.
  request.headers.reserve(4 + schema_.headers.size());
  request.headers.push_back({"Content-Type", "application/json"});
  request.headers.push_back({"Accept", stream ? "text/event-stream" : "application/json"});
  if (!settings_.api_key.empty()) {
    request.headers.push_back({settings_.auth_header, settings_.auth_prefix + settings_.api_key, true});
  }
  for (const auto& [name, value] : schema_.headers) request.headers.push_back({name, value});
  request.body = build_request_body(schema_, params, model, stream, routing).dump();
  return request;
}

// The settings' timeout bounds both connecting and each read, e.g. 60 s becomes 60000 ms, and it
// is 0 ms when zero or negative. A total timeout is set only when the call asks for a positive
// one.
HttpOptions WireClient::options_for(const CompletionParams& params) const {
  HttpOptions options;
  auto timeout = std::chrono::milliseconds(settings_.timeout_seconds > 0 ? settings_.timeout_seconds * 1000LL : 0);
  options.connect_timeout = timeout;
  options.read_timeout = timeout;
  if (params.timeout_seconds > 0) options.total_timeout = std::chrono::milliseconds(params.timeout_seconds * 1000LL);
  options.max_body_bytes = settings_.max_response_bytes;
  options.allow_insecure_loopback = settings_.allow_insecure_loopback;
  options.cancel_token = params.cancel_token;
  return options;
}

// Builds text such as "HTTP 503 from name: message", with the message read from the body through
// the schema's error paths and the key removed. Status 429 becomes a RateLimitError carrying the
// Retry-After seconds.
void WireClient::throw_http_error(const HttpResponse& response) const {
  std::string message = error_message_of(schema_, response.body, settings_.api_key);
  std::string text = "HTTP " + std::to_string(response.status) + " from " + schema_.name;
  if (!message.empty()) text += ": " + message;
  if (response.status == 429) throw RateLimitError(text, retry_after_seconds(response));
  throw std::runtime_error(text);
}

ChatCompletion WireClient::result(const HttpResponse& response, StreamDecoder* decoder) const {
  // The status is checked first, so a streamed error body is never finished as a completion.
  if (response.status < 200 || response.status >= 300) throw_http_error(response);
  try {
    // For a streamed reply the decoder already holds every byte, so the response body is not read
    // here.
    if (decoder) return decoder->finish();
    json doc = parse_reply_json(response.body, settings_.max_response_bytes, schema_.name);
    if (doc.is_discarded()) throw std::runtime_error(schema_.name + " sent a malformed reply");
    ReplyAssembler assembler(schema_);
    assembler.reply(doc);
    return assembler.finish();
  } catch (const JsonDepthError&) {
    throw;
  } catch (const ReplyError& e) {
    throw e.redacted(settings_.api_key);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(redact(e.what()));
  }
}

// With WebSocket, the blocking call runs call_async through complete_here, copying the callback
// (or an empty one) into the coroutine.
ChatCompletion WireClient::call(const CompletionParams& params, const ChunkCallback* on_chunk, bool stream) {
  if (settings_.use_websocket) {
    return complete_here(params, [&](const CompletionParams& watched) {
      return call_async(watched, on_chunk ? *on_chunk : ChunkCallback{}, stream);
    });
  }
  HttpRequest request = request_for(params, stream);
  HttpOptions options = options_for(params);
  if (!stream) return result(http_request(request, options), nullptr);
  // The decoder lives on this frame for the whole request and is fed each body chunk as it
  // arrives.
  StreamDecoder decoder(schema_, settings_, on_chunk);
  HttpResponse response = http_request(request, options, [&](std::string_view bytes) { decoder.feed(bytes); });
  return result(response, &decoder);
}

asio::awaitable<ChatCompletion> WireClient::call_async(const CompletionParams& params, ChunkCallback on_chunk,
                                                       bool stream) {
  // A WebSocket exchange is always built as a streaming request.
  HttpRequest request = request_for(params, stream || settings_.use_websocket);
  HttpOptions options = options_for(params);
  // Points at the coroutine's own copy of the callback, which stays alive across every suspension.
  const ChunkCallback* chunk = on_chunk ? &on_chunk : nullptr;
  if (settings_.use_websocket) {
    StreamDecoder decoder(schema_, settings_, chunk);
    auto refused = co_await websocket_exchange(request, options, settings_, schema_.websocket,
                                               [&](const json& message) { decoder.message(message); });
    if (refused) throw_http_error(*refused);
    // A refused upgrade has already thrown at this point, so a bare 200 response lets result
    // finish the decoder along its normal path.
    HttpResponse ok;
    ok.status = 200;
    co_return result(ok, &decoder);
  }
  if (!stream) co_return result(co_await http_request_async(std::move(request), std::move(options)), nullptr);
  StreamDecoder decoder(schema_, settings_, chunk);
  HttpResponse response = co_await http_request_async(std::move(request), std::move(options),
                                                      [&](std::string_view bytes) { decoder.feed(bytes); });
  co_return result(response, &decoder);
}

}  // namespace quillmar::llm
