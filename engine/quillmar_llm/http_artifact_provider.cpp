/*
 * Client for a remote artifact-operations service over HTTP. The constructor checks the base URL
 * and token and derives the endpoint that submit, poll and cancel address. Requests are built by
 * make_request and options, which attach the token and allow no redirects, and sent through
 * exchange, which prefixes transport errors. Non-2xx replies go to refusal; good replies go
 * through operation_from, which scrubs the token from error fields. Stream mode reads server-sent
 * events and takes its outcome from the single 'operation' event.
 */
#include "quillmar_llm/http_artifact_provider.hpp"

#include <optional>
#include <stdexcept>
#include <utility>

#include "artifact_wire.hpp"
#include "quillmar_core/errors.hpp"
#include "quillmar_core/redact.hpp"
#include "quillmar_llm/error_body.hpp"
#include "quillmar_llm/sse.hpp"

namespace quillmar::llm {
namespace {

// Flags C0 controls and DEL; the token goes into an Authorization header line, which a CR or LF
// would split.
bool has_control_character(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

bool is_success(int status) { return status >= 200 && status < 300; }

}  // namespace

HttpArtifactProvider::HttpArtifactProvider(HttpArtifactProviderConfig config) : config_(std::move(config)) {
  Url url;
  try {
    // Any parse failure is reported as one invalid_argument naming the accepted forms.
    url = parse_url(config_.base_url);
  } catch (const std::exception&) {
    throw std::invalid_argument("artifact provider base URL must be an absolute http:// or https:// URL");
  }
  if (config_.base_url.find_first_of("?#") != std::string::npos) {
    throw std::invalid_argument("artifact provider base URL must not have a query or a fragment");
  }
  if (!url.tls() && !(config_.allow_insecure_loopback && is_loopback_host(url.host))) {
    throw std::invalid_argument(
        "plain http:// artifact providers are accepted only on loopback hosts with allow_insecure_loopback; use "
        "https://");
  }
  if (has_control_character(config_.bearer_token)) {
    throw std::invalid_argument("the bearer token contains a control character");
  }
  // Zero is allowed: passed on as total_timeout, it leaves the connection without a total
  // deadline, since Connection::create sets one only for a positive timeout.
  if (config_.request_timeout.count() < 0) throw std::invalid_argument("request_timeout must not be negative");
  std::string base = config_.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  operations_url_ = base + "/v1/artifact-operations";
}

std::string HttpArtifactProvider::get_name() const { return config_.name; }

std::vector<ArtifactExecutionMode> HttpArtifactProvider::modes() const {
  return {ArtifactExecutionMode::OneShot, ArtifactExecutionMode::Stream, ArtifactExecutionMode::LongRunning};
}

HttpRequest HttpArtifactProvider::make_request(std::string method, std::string url, const char* accept) const {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers.push_back({"Accept", accept, false});
  if (!config_.bearer_token.empty()) {
    // Marked sensitive so run_exchange drops it on a cross-origin redirect.
    request.headers.push_back({"Authorization", "Bearer " + config_.bearer_token, true});
  }
  return request;
}

HttpOptions HttpArtifactProvider::options(std::shared_ptr<graph::CancelToken> cancel_token) const {
  HttpOptions options;
  options.total_timeout = config_.request_timeout;
  options.max_body_bytes = config_.max_body_bytes;
  options.allow_insecure_loopback = config_.allow_insecure_loopback;
  // A 307 or 308 with a Location header then fails in run_exchange as too many redirects (limit
  // 0); other 3xx replies come back, and refusal throws for them.
  options.max_redirects = 0;
  options.cancel_token = std::move(cancel_token);
  return options;
}

std::string HttpArtifactProvider::operation_url(const std::string& id) const {
  // Keeps an id inside one path segment: 'a/b' becomes 'a%2Fb'.
  return operations_url_ + "/" + percent_encode(id);
}

std::string HttpArtifactProvider::redact(std::string text) const {
  return redact_error_text(text, {config_.bearer_token});
}

ArtifactOperation HttpArtifactProvider::operation_from(const json& reply) const {
  ArtifactOperation operation = artifact_operation_from_json(reply);
  operation.error_code = redact(std::move(operation.error_code));
  operation.error_message = redact(std::move(operation.error_message));
  return operation;
}

std::string HttpArtifactProvider::describe(const char* what, const std::string& detail) const {
  return redact("artifact provider '" + config_.name + "': " + what + ": " + detail);
}

std::optional<ArtifactOperation> HttpArtifactProvider::refusal(const HttpResponse& response, const char* what) const {
  if (is_success(response.status)) return std::nullopt;
  // The body is redacted before the excerpt is taken, so the token cannot reach the message.
  std::string detail = "HTTP " + std::to_string(response.status) + ": " + error_excerpt(redact(response.body));
  // Only client errors become an outcome: a 404 returns a Failed operation with error_code
  // 'http_404', while 302, 500, 503 or any status under 200 throw.
  if (response.status < 400 || response.status >= 500) throw std::runtime_error(describe(what, detail));
  ArtifactOperation operation;
  operation.status = ArtifactOperationStatus::Failed;
  operation.error_code = "http_" + std::to_string(response.status);
  operation.error_message = describe(what, detail);
  return operation;
}

asio::awaitable<HttpResponse> HttpArtifactProvider::exchange(HttpRequest request, HttpOptions options,
                                                            const char* what, BodyCallback on_body) const {
  try {
    co_return co_await http_request_async(std::move(request), std::move(options), std::move(on_body));
  } catch (const graph::CancelledError&) {
    throw;
  } catch (const std::runtime_error& error) {
    throw std::runtime_error(describe(what, error.what()));
  }
}

asio::awaitable<ArtifactOperation> HttpArtifactProvider::submit(const ArtifactRequest& request,
                                                                ArtifactEventSink sink) {
  const bool streaming = request.mode == ArtifactExecutionMode::Stream;
  HttpRequest http = make_request("POST", operations_url_, streaming ? "text/event-stream" : "application/json");
  http.headers.push_back({"Content-Type", "application/json", false});
  if (!request.idempotency_key.empty()) http.headers.push_back({"Idempotency-Key", request.idempotency_key, false});
  http.body = artifact_request_body(request);

  SseReader reader;
  std::optional<ArtifactOperation> final_operation;
  bool went_on = false;  // an event came after the operation event
  // Runs for each parsed event. Unknown event names are ignored; the first 'operation' event
  // becomes the outcome, and any recognised event after it only sets went_on. Earlier recognised
  // events go to the sink, if one was given.
  SseHandler on_event = [&](const SseEvent& event) {
    const bool is_operation = event.event == "operation";
    auto kind = artifact_event_kind_from_string(event.event);
    if (!is_operation && !kind) return;
    if (final_operation) {
      went_on = true;
      return;
    }
    if (is_operation) {
      final_operation = operation_from(parse_reply(event.data, config_.max_body_bytes, "the final operation"));
      return;
    }
    ArtifactEvent parsed = artifact_event_from_json(*kind, parse_reply(event.data, config_.max_body_bytes, "an event"));
    if (sink) sink(parsed);
  };
  BodyCallback on_body;
  // exchange_once passes only 2xx bodies to this callback and buffers the rest, so an error reply
  // still reaches refusal in response.body.
  if (streaming) on_body = [&](std::string_view bytes) { reader.feed(bytes, on_event); };

  HttpResponse response = co_await exchange(std::move(http), options(request.cancel_token), "submit", std::move(on_body));
  if (auto refused = refusal(response, "submit")) co_return std::move(*refused);
  try {
    if (!streaming) co_return operation_from(parse_reply(response.body, config_.max_body_bytes, "the operation"));
    // Once the body is complete the reader is finished with the same handler, so anything it still
    // reports is handled alike.
    reader.finish(on_event);
  } catch (const std::runtime_error& error) {
    throw std::runtime_error(describe("submit", error.what()));
  }
  if (!final_operation) {
    throw std::runtime_error(describe("submit", "the event stream ended without an operation event"));
  }
  if (went_on) {
    // The operation event ends the stream: whatever follows it leaves the outcome in doubt.
    ArtifactOperation refused;
    // The Failed result keeps the server's operation id, with error_code 'protocol'.
    refused.id = final_operation->id;
    refused.status = ArtifactOperationStatus::Failed;
    refused.error_code = "protocol";
    refused.error_message = "the event stream went on after its operation event";
    co_return refused;
  }
  co_return std::move(*final_operation);
}

asio::awaitable<ArtifactOperation> HttpArtifactProvider::poll(const ArtifactRequest& request, std::string id) {
  HttpResponse response =
      co_await exchange(make_request("GET", operation_url(id), "application/json"), options(request.cancel_token), "poll");
  if (auto refused = refusal(response, "poll")) {
    // refusal builds its operation from scratch, so the id asked for is put back on it.
    refused->id = id;
    co_return std::move(*refused);
  }
  try {
    co_return operation_from(parse_reply(response.body, config_.max_body_bytes, "the operation"));
  } catch (const std::runtime_error& error) {
    throw std::runtime_error(describe("poll", error.what()));
  }
}

asio::awaitable<void> HttpArtifactProvider::cancel(const ArtifactRequest&, std::string id) {
  // Not tied to the request's token: cancelling is what follows when that token fires.
  HttpRequest http = make_request("POST", operation_url(id) + "/cancel", "application/json");
  http.headers.push_back({"Content-Type", "application/json", false});
  // A POST always carries Content-Length; an empty JSON object matches the Content-Type sent.
  http.body = "{}";
  HttpResponse response = co_await exchange(std::move(http), options(nullptr), "cancel");
  if (!is_success(response.status)) {
    throw std::runtime_error(describe("cancel", "HTTP " + std::to_string(response.status)));
  }
}

}  // namespace quillmar::llm
