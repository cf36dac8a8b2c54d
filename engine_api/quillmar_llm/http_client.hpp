#pragma once
// A small HTTP/1.1 client on asio with OpenSSL TLS.
//
// One request per connection (`Connection: close`). https verifies the peer's certificate against
// the system CA store and its host name; plain http is refused unless `allow_insecure_loopback` is
// set, and then only loopback addresses are connected to. Bodies may be sent with Content-Length,
// chunked, or up to the end of the connection. A cancel token closes the connection of an
// in-flight request, which then fails with graph::CancelledError.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

namespace quillmar::graph {
class CancelToken;
}

namespace quillmar::llm {

struct HttpHeader {
  std::string name;
  std::string value;
  // Credentials: never sent on to another origin by a redirect.
  bool sensitive = false;
};

struct HttpRequest {
  std::string method = "POST";
  std::string url;  // http:// or https://, no user information
  std::vector<HttpHeader> headers;
  std::string body;
};

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in arrival order
  // The body, unless it was handed to a BodyCallback (2xx responses only).
  std::string body;

  // The first header of that name (lower case), or nullptr.
  const std::string* header(std::string_view lower_name) const;
};

struct HttpOptions {
  std::chrono::milliseconds connect_timeout{60000};  // name resolution, connect and TLS handshake; 0: none
  std::chrono::milliseconds read_timeout{60000};     // longest wait for the next bytes; 0: none
  std::chrono::milliseconds total_timeout{0};        // the whole exchange; 0: none
  std::uint64_t max_header_bytes = 65536;            // status line and headers together
  std::uint64_t max_body_bytes = 16u << 20;          // decoded body bytes, streamed or not
  bool allow_insecure_loopback = false;
  int max_redirects = 5;  // 307 and 308 only (one more throws); other statuses are returned as they are
  std::shared_ptr<graph::CancelToken> cancel_token;
};

// Receives the body of a 2xx response piece by piece as it arrives. Exceptions it throws end the
// exchange and propagate to the caller.
using BodyCallback = std::function<void(std::string_view)>;

// Receives the status and headers of a 2xx response whose body goes to a BodyCallback, before the
// first byte of that body. Exceptions it throws end the exchange and propagate to the caller.
using HeadCallback = std::function<void(const HttpResponse&)>;

// Performs one exchange and returns the response (any status). Throws std::invalid_argument for a
// malformed request (bad URL, CR or LF in a header), std::runtime_error for refused, failed or
// timed-out connections, oversized responses and too many redirects, graph::CancelledError when
// cancelled.
HttpResponse http_request(const HttpRequest& request, const HttpOptions& options,
                          const BodyCallback& on_body = {});

// The same exchange on the awaiting coroutine's executor (serialised through a strand).
asio::awaitable<HttpResponse> http_request_async(HttpRequest request, HttpOptions options,
                                                 BodyCallback on_body = {}, HeadCallback on_head = {});

struct Url {
  std::string scheme;  // "http" or "https"
  std::string host;    // without brackets for IPv6 literals
  std::uint16_t port = 0;
  std::string target;  // path and query, at least "/"

  bool tls() const { return scheme == "https"; }
  std::string origin() const;  // scheme://host:port, for comparing origins
};

// Parses an absolute http(s) URL. Throws std::invalid_argument for other schemes, user
// information, control characters or spaces, and malformed hosts or ports.
Url parse_url(std::string_view text);

// Throws std::invalid_argument when a header name is not a token or a value holds CR, LF or NUL.
void check_header(std::string_view name, std::string_view value);

// Percent-encodes everything but unreserved characters, for one URL path segment.
std::string percent_encode(std::string_view text);

// True for "localhost", "::1" and dotted 127.x.y.z names: hosts a plain http:// URL may name.
bool is_loopback_host(std::string_view host);

}  // namespace quillmar::llm
