/*
 * A small HTTP/1.1 client on asio coroutines, with TLS through OpenSSL. run_exchange checks the
 * request, then for each hop creates a Connection, wraps it in a ConnectionGuard that arms
 * cancellation and a deadline watchdog, and calls exchange_once, which connects, sends one request
 * with Connection: close, reads status and headers, then the body by chunked framing,
 * Content-Length or until close. All reads share one buffer in Connection whose consumed prefix
 * ends at start_. Only 307 and 308 are followed. http_request runs the same coroutine on a private
 * io_context and blocks.
 */
#include "quillmar_llm/http_client.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <cctype>
#include <charconv>
#include <mutex>
#include <optional>

#include "http_transport.hpp"
#include "quillmar_core/cancel_token.hpp"
#include "quillmar_core/errors.hpp"
#include "quillmar_core/json.hpp"
#include "quillmar_core/library_calls.hpp"
#include "quillmar_core/linked_cancel_token.hpp"
#include "quillmar_core/redact.hpp"
#include "quillmar_core/started_operation.hpp"
#include "quillmar_core/wait_watch.hpp"

namespace quillmar::llm {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// The HTTP token characters: letters, digits and the listed symbols; used for header names and
// methods.
bool is_token_char(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Strips only spaces and tabs, the optional whitespace around header values; read_line has already
// dropped the CR.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

asio::ssl::context& tls_client_context() {
  // Built once, on the first call, and shared by every TLS connection: SSLv2, SSLv3, TLS 1.0 and
  // 1.1 are disabled, the system's default CA paths are loaded and the peer must present a
  // verifiable certificate. The host-name check is added per stream in open.
  static asio::ssl::context context = [] {
    asio::ssl::context c(asio::ssl::context::tls_client);
    c.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                  asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                  asio::ssl::context::no_tlsv1_1);
    c.set_default_verify_paths();
    c.set_verify_mode(asio::ssl::verify_peer);
    return c;
  }();
  return context;
}

// Resolves a Location header against the URL it answered.
std::string resolve_location(const Url& base, std::string_view location) {
  if (location.find("://") != std::string_view::npos) return std::string(location);
  std::string host = base.host.find(':') != std::string::npos ? "[" + base.host + "]" : base.host;
  std::string prefix = base.scheme + "://" + host + ":" + std::to_string(base.port);
  if (location.substr(0, 2) == "//") return base.scheme + ":" + std::string(location);
  if (!location.empty() && location.front() == '/') return prefix + std::string(location);
  std::string path = base.target.substr(0, base.target.find('?'));
  path = path.substr(0, path.rfind('/') + 1);
  return prefix + path + std::string(location);
}

}  // namespace

// Linear search returning the first match; exchange_once stores names lowercased, so callers must
// pass a lowercase name.
const std::string* HttpResponse::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return &value;
  }
  return nullptr;
}

std::string Url::origin() const { return scheme + "://" + host + ":" + std::to_string(port); }

Url parse_url(std::string_view text) {
  for (unsigned char c : text) {
    // Spaces count too, since the target goes into the request line unchanged.
    if (c <= 0x20 || c == 0x7f) throw std::invalid_argument("URL contains a control character or a space");
  }
  Url url;
  auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) throw std::invalid_argument("URL has no scheme");
  url.scheme = lower(text.substr(0, scheme_end));
  if (url.scheme != "http" && url.scheme != "https") {
    throw std::invalid_argument("URL scheme must be http or https");
  }
  std::string_view rest = text.substr(scheme_end + 3);
  auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view target = authority_end == std::string_view::npos ? "" : rest.substr(authority_end);
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  if (authority.find('@') != std::string_view::npos) {
    throw std::invalid_argument("URL must not carry user information");
  }
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) throw std::invalid_argument("URL has a malformed IPv6 host");
    // Bracketed hosts keep their case and lose their brackets: '[::1]:8080' gives host '::1'.
    url.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw std::invalid_argument("URL has a malformed host");
      port_text = after.substr(1);
    }
  } else {
    auto colon = authority.find(':');
    url.host = lower(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (url.host.empty()) throw std::invalid_argument("URL has no host");
  url.port = url.tls() ? 443 : 80;
  if (!port_text.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // '0', '65536' and '80x' are refused; 'h:' keeps the default port.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value == 0 || value > 65535) {
      throw std::invalid_argument("URL has a malformed port");
    }
    url.port = static_cast<std::uint16_t>(value);
  }
  url.target = target.empty() ? "/" : std::string(target);
  if (url.target.front() == '?') url.target.insert(0, "/");
  return url;
}

void check_header(std::string_view name, std::string_view value) {
  if (name.empty()) throw std::invalid_argument("empty HTTP header name");
  for (unsigned char c : name) {
    if (!is_token_char(c)) throw std::invalid_argument("HTTP header name contains an invalid character");
  }
  for (char c : value) {
    // A CR or LF would end the header line early and let the value start another header.
    if (c == '\r' || c == '\n' || c == '\0') {
      throw std::invalid_argument("HTTP header value contains CR, LF or NUL");
    }
  }
}

// Keeps RFC 3986 unreserved characters and writes every other byte as %XX in uppercase hex: 'a
// b/c' becomes 'a%20b%2Fc'.
std::string percent_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Connection

Connection::Connection(asio::any_io_executor executor, const HttpOptions& options)
    : executor_(executor),
      socket_(executor),
      resolver_(executor),
      timer_(executor),
      options_(options) {
  buffer_.reserve(16384);
}

Connection::~Connection() {
  LibraryCall call;  // freeing the TLS state takes OpenSSL's locks
  tls_.reset();
}

// Connections live in shared_ptrs because start_guards and the watchdog take shared_from_this. The
// total deadline starts here, only for a positive timeout, so it spans resolution, connect, TLS,
// the write and every read.
std::shared_ptr<Connection> Connection::create(asio::any_io_executor executor, const HttpOptions& options) {
  auto connection = std::shared_ptr<Connection>(new Connection(executor, options));
  if (options.total_timeout.count() > 0) connection->total_deadline_ = Clock::now() + options.total_timeout;
  return connection;
}

// The cancel callback reaches the connection through cancel_link_ and a weak_ptr: once stop_guards
// has cleared active under the link's mutex a late callback does nothing, and the callback never
// keeps the connection alive.
void Connection::start_guards() {
  if (options_.cancel_token) {
    auto link = cancel_link_;
    std::weak_ptr<Connection> weak = shared_from_this();
    cancel_id_ = options_.cancel_token->on_cancel([link, weak] {
      std::lock_guard lock(link->mutex);
      if (!link->active) return;
      if (auto self = weak.lock()) self->abort(Abort::cancelled);
    });
  }
  if (options_.connect_timeout.count() > 0 || options_.read_timeout.count() > 0 ||
      options_.total_timeout.count() > 0) {
    std::lock_guard lock(socket_mutex_);
    timer_.expires_at(next_deadline());
    arm_watchdog();
    watching_ = true;
  }
}

// The link is deactivated before the callback is removed, so a callback already running cannot
// abort afterwards; finished_ then makes on_watchdog and abort do nothing before the timer is
// cancelled and the socket closed.
void Connection::stop_guards() {
  {
    std::lock_guard lock(cancel_link_->mutex);
    cancel_link_->active = false;
  }
  if (options_.cancel_token && cancel_id_) options_.cancel_token->remove_callback(cancel_id_);
  cancel_id_ = 0;
  std::lock_guard lock(socket_mutex_);
  finished_ = true;
  if (watching_) timer_.cancel();
  close_locked();
}

Clock::time_point Connection::next_deadline() const { return std::min(phase_deadline_, total_deadline_); }

// Each phase restarts its own deadline; zero means no phase limit. The timer is only moved earlier
// here. Example: a 5 s connect timeout at t=0 puts the expiry at 5 s; a 30 s read timeout set at
// t=1 leaves it there, and on_watchdog then re-arms at 31 s, or at the total deadline if sooner.
void Connection::set_phase_timeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(socket_mutex_);
  phase_deadline_ = timeout.count() > 0 ? Clock::now() + timeout : Clock::time_point::max();
  if (watching_ && next_deadline() < timer_.expiry()) timer_.expires_at(next_deadline());
}

// With the socket mutex held.
void Connection::arm_watchdog() {
  // The handler holds a shared_ptr, keeping the connection alive until it runs; the error code is
  // ignored because on_watchdog decides from the clock.
  timer_.async_wait([self = shared_from_this()](const std::error_code&) { self->on_watchdog(); });
}

// When the timer fires or its expiry moved (set_phase_timeout): ends the connection at its
// deadline, else waits again.
void Connection::on_watchdog() {
  std::lock_guard lock(socket_mutex_);
  // Once stopped or aborted it does not re-arm, which ends the cycle and drops the handler's
  // shared_ptr.
  if (finished_ || aborted_ != Abort::none) return;
  auto deadline = next_deadline();
  if (Clock::now() >= deadline) {
    aborted_ = Abort::timed_out;
    close_locked();
    return;
  }
  if (timer_.expiry() != deadline) timer_.expires_at(deadline);
  try {
    arm_watchdog();
  } catch (...) {
    aborted_ = Abort::no_memory;  // a connection whose limits nothing watches any more does not go on
    close_locked();
  }
}

// The first reason wins. Closing the socket makes pending operations finish with an error, which
// check turns into this reason.
void Connection::abort(Abort why) {
  std::lock_guard lock(socket_mutex_);
  if (finished_ || aborted_ != Abort::none) return;
  aborted_ = why;
  close_locked();
}

void Connection::close_locked() noexcept {
  // Closing the socket does not touch a running name lookup, so the resolver is cancelled on its
  // own.
  if (resolving_) {
    try {
      resolver_.cancel();  // asio makes a shared_ptr for it, which may find no memory
    } catch (...) {
      // The lookup then runs to its own end before the request fails.
    }
  }
  std::error_code ec;
  socket_.close(ec);
}

void Connection::check(const std::error_code& ec, const char* what) const {
  // The abort reason outranks ec: a closed socket makes pending operations fail with
  // operation_aborted, which would otherwise read as a plain failure.
  if (aborted_ == Abort::cancelled) throw graph::CancelledError("cancelled");
  if (aborted_ == Abort::no_memory) throw std::bad_alloc();
  if (aborted_ == Abort::timed_out) throw std::runtime_error(std::string("HTTP request timed out (") + what + ")");
  if (ec) throw std::runtime_error(std::string("HTTP ") + what + " failed: " + ec.message());
}

asio::awaitable<void> Connection::open(const Url& url) {
  if (options_.cancel_token) options_.cancel_token->throw_if_cancelled("cancelled");
  if (!url.tls() && !options_.allow_insecure_loopback) {
    throw std::runtime_error(
        "plain http:// is refused; use https://, or allow_insecure_loopback for a loopback server");
  }
  // The connect timeout covers name resolution, the TCP connect and the TLS handshake.
  set_phase_timeout(options_.connect_timeout);
  std::vector<tcp::endpoint> endpoints;
  std::error_code ec;
  auto literal = asio::ip::make_address(url.host, ec);
  if (!ec) {
    endpoints.emplace_back(literal, url.port);
  } else {
    StartedOperation<std::error_code, tcp::resolver::results_type> resolve;
    {
      std::lock_guard lock(socket_mutex_);
      resolver_.async_resolve(url.host, std::to_string(url.port), resolve.handler());
      // Set under the lock close_locked takes, so an abort during the lookup cancels the resolver.
      resolving_ = true;
    }
    auto [resolved, results] = co_await resolve.wait();
    {
      std::lock_guard lock(socket_mutex_);
      resolving_ = false;
    }
    check(resolved, "name resolution");
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  if (!url.tls()) {
    // Plain text only ever goes to this machine.
    std::erase_if(endpoints, [](const tcp::endpoint& e) { return !e.address().is_loopback(); });
    if (endpoints.empty()) {
      throw std::runtime_error("plain http:// is refused: " + url.host + " is not a loopback address");
    }
  }
  std::string where = url.host + ":" + std::to_string(url.port);
  if (endpoints.empty()) throw std::runtime_error("HTTP connect to " + where + " failed: no address");
  ec = co_await connect(endpoints);
  // The address is named only for a failure of its own; after an abort, check reports the cancel,
  // timeout or memory reason instead.
  if (ec && aborted_ == Abort::none) throw std::runtime_error("HTTP connect to " + where + " failed: " + ec.message());
  check(ec, "connect");
  {
    std::lock_guard lock(socket_mutex_);
    if (!url.tls() && !socket_.remote_endpoint(ec).address().is_loopback()) {
      throw std::runtime_error("plain http:// is refused: the peer is not a loopback address");
    }
    socket_.set_option(tcp::no_delay(true), ec);
  }
  if (url.tls()) {
    {
      LibraryCall call;  // the context is made on first use: its guard is never held across a fork
      tls_ = std::make_unique<TlsStream>(plain_, tls_client_context());
      // SNI is sent only for host names; an IP literal is not allowed as a server name.
      asio::ip::make_address(url.host, ec);
      bool is_literal = !ec;
      if (!is_literal && !SSL_set_tlsext_host_name(tls_->native_handle(), url.host.c_str())) {
        throw std::runtime_error("TLS setup failed");
      }
      tls_->set_verify_mode(asio::ssl::verify_peer);
      // The certificate must match url.host.
      tls_->set_verify_callback(asio::ssl::host_name_verification(url.host));
    }
    StartedOperation<std::error_code> handshake;
    start_tls_operation<void(std::error_code)>(handshake.handler(), [tls = tls_.get()](auto handler) {
      tls->async_handshake(asio::ssl::stream_base::client, std::move(handler));
    });
    std::tie(ec) = co_await handshake.wait();
    if (ec && aborted_ == Abort::none) {
      throw std::runtime_error("TLS handshake with " + where + " failed: " + ec.message());
    }
    check(ec, "TLS handshake");
  }
}

// Tries each endpoint in turn, as asio::async_connect does, opening the socket here: opening
// registers it with the reactor, which may need memory.
asio::awaitable<std::error_code> Connection::connect(const std::vector<tcp::endpoint>& endpoints) {
  std::error_code ec = asio::error::not_found;
  for (const tcp::endpoint& endpoint : endpoints) {
    StartedOperation<std::error_code> connecting;
    {
      std::lock_guard lock(socket_mutex_);
      if (aborted_ != Abort::none) break;
      std::error_code ignored;
      // Closed first because the next endpoint may be of another protocol family.
      socket_.close(ignored);
      socket_.open(endpoint.protocol(), ec);
      // A failed open moves on to the next endpoint; if all fail the last error is returned, and
      // not_found when the list is empty.
      if (ec) continue;
      socket_.async_connect(endpoint, connecting.handler());
    }
    std::tie(ec) = co_await connecting.wait();
    if (!ec) break;
  }
  co_return ec;
}

asio::awaitable<void> Connection::write(std::string_view bytes) {
  set_phase_timeout(options_.read_timeout);
  StartedOperation<std::error_code, std::size_t> written;
  if (tls_) {
    start_tls_operation<void(std::error_code, std::size_t)>(
        written.handler(),
        [tls = tls_.get(), bytes](auto handler) { asio::async_write(*tls, asio::buffer(bytes), std::move(handler)); });
  } else {
    asio::async_write(plain_, asio::buffer(bytes), written.handler());
  }
  auto [ec, count] = co_await written.wait();
  check(ec, "write");
}

asio::awaitable<bool> Connection::fill() {
  // Reclaims consumed space before reading: all consumed clears the buffer; otherwise a consumed
  // prefix over 8192 bytes and over half the buffer is erased, e.g. size 20000 with start_ 12000
  // keeps 8000 bytes. start_ moves either way, so offsets held across a fill must be rebased.
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ > 8192 && start_ * 2 > buffer_.size()) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  set_phase_timeout(options_.read_timeout);
  std::size_t old_size = buffer_.size();
  // Grows by 16384, reads into the new tail, then shrinks to what arrived.
  buffer_.resize(old_size + 16384);
  StartedOperation<std::error_code, std::size_t> read;
  if (tls_) {
    start_tls_operation<void(std::error_code, std::size_t)>(
        read.handler(), [tls = tls_.get(), into = asio::buffer(buffer_.data() + old_size, 16384)](auto handler) {
          tls->async_read_some(into, std::move(handler));
        });
  } else {
    plain_.async_read_some(asio::buffer(buffer_.data() + old_size, 16384), read.handler());
  }
  auto [ec, n] = co_await read.wait();
  buffer_.resize(old_size + n);
  // EOF, and a TLS peer closing without close_notify, count as a clean end: true if this read
  // still brought bytes, false if none. After an abort, check throws instead.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    if (aborted_ == Abort::none) co_return n > 0;
  }
  check(ec, "read");
  co_return true;
}

asio::awaitable<std::string> Connection::read_line(std::size_t max_bytes, const char* what, std::uint64_t limit) {
  // scanned marks where the newline search resumes, so no byte is searched twice.
  std::size_t scanned = start_;
  while (true) {
    auto end = buffer_.find('\n', scanned);
    if (end != std::string::npos) {
      // The length includes any CR but not the LF: read_line(2) accepts '\r\n' as length 1, while
      // 'ab\r\n' at length 3 fails it.
      std::size_t length = end - start_;
      if (length > max_bytes) break;
      std::string line = buffer_.substr(start_, length);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      start_ = end + 1;
      co_return line;
    }
    // More than max_bytes buffered with no newline fails before reading further.
    if (buffer_.size() - start_ > max_bytes) break;
    scanned = buffer_.size();
    // fill may erase the consumed prefix, so the resume point is kept relative to start_ and
    // rebuilt afterwards.
    std::size_t offset = scanned - start_;
    if (!co_await fill()) throw std::runtime_error(std::string("connection closed while reading ") + what);
    scanned = start_ + offset;
  }
  // limit, when non-zero, is the figure reported instead of max_bytes, which here is only the
  // remaining room.
  throw std::runtime_error(std::string(what) + " exceeds " + std::to_string(limit ? limit : max_bytes) + " bytes");
}

asio::awaitable<std::size_t> Connection::read_some(std::string& out, std::size_t max_bytes) {
  if (start_ == buffer_.size()) {
    if (!co_await fill()) co_return 0;
  }
  std::size_t n = std::min(max_bytes, buffer_.size() - start_);
  out.append(buffer_, start_, n);
  start_ += n;
  co_return n;
}

std::string_view Connection::peek() const { return std::string_view(buffer_).substr(start_); }

void Connection::consume(std::size_t n) { start_ += n; }

std::runtime_error body_limit_error(std::uint64_t limit) {
  return std::runtime_error("HTTP response body exceeds " + std::to_string(limit) + " bytes");
}

// ---------------------------------------------------------------------------------------------
// One HTTP exchange

namespace {

// Default ports are left out: port 443 over https sends just the host.
std::string host_header(const Url& url) {
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  bool default_port = url.port == (url.tls() ? 443 : 80);
  return default_port ? host : host + ":" + std::to_string(url.port);
}

// Delivers body bytes to on_body when set, otherwise appends them to body; received counts body
// and framing alike against limit.
struct BodySink {
  const BodyCallback* on_body;
  std::string* body;
  std::uint64_t limit;
  std::uint64_t received = 0;

  // Counts bytes received besides the body (chunk framing) toward the same limit.
  void count(std::uint64_t bytes) {
    received += bytes;
    if (received > limit) throw body_limit_error(limit);
  }

  void put(std::string_view bytes) {
    count(bytes.size());
    if (on_body) {
      (*on_body)(bytes);
    } else {
      body->append(bytes);
    }
  }
};

asio::awaitable<void> read_exact(Connection& connection, std::uint64_t length, BodySink& sink) {
  while (length > 0) {
    auto available = connection.peek();
    if (available.empty()) {
      if (!co_await connection.fill()) throw std::runtime_error("connection closed before the end of the body");
      continue;
    }
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, available.size()));
    sink.put(available.substr(0, n));
    connection.consume(n);
    length -= n;
  }
}

// Size lines, chunk ends and trailers count toward the body limit with the chunks themselves, so
// no framing (long extensions, tiny chunks, endless trailers) makes the reply outgrow it.
asio::awaitable<void> read_chunked(Connection& connection, BodySink& sink) {
  while (true) {
    std::string line = co_await connection.read_line(4096, "chunk size line");
    sink.count(line.size() + 2);
    // Extensions after ';' are ignored and the size is hex: '1a;x=y' announces 26 bytes.
    std::string_view size_text = trim(std::string_view(line).substr(0, line.find(';')));
    std::uint64_t size = 0;
    auto [end, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
    if (size_text.empty() || ec != std::errc() || end != size_text.data() + size_text.size()) {
      throw std::runtime_error("malformed chunk size in HTTP response");
    }
    if (size == 0) break;
    // A chunk announced past the limit fails before any of it is read.
    if (sink.received + size > sink.limit) throw body_limit_error(sink.limit);
    co_await read_exact(connection, size, sink);
    // The announced bytes must be followed directly by an empty line.
    std::string crlf = co_await connection.read_line(2, "chunk end");
    if (!crlf.empty()) throw std::runtime_error("malformed chunk in HTTP response");
    sink.count(2);
  }
  // Trailers, up to the empty line.
  while (true) {
    std::string trailer = co_await connection.read_line(8192, "trailer");
    sink.count(trailer.size() + 2);
    if (trailer.empty()) break;
  }
}

// For replies that end with the connection; fill returning false ends the body.
asio::awaitable<void> read_to_end(Connection& connection, BodySink& sink) {
  while (true) {
    auto available = connection.peek();
    if (!available.empty()) {
      sink.put(available);
      connection.consume(available.size());
    }
    if (!co_await connection.fill()) co_return;
  }
}

// The status line and header lines share one budget.
constexpr const char* kHeaders = "HTTP response header section";

asio::awaitable<HttpResponse> exchange_once(Connection& connection, const Url& url, const HttpRequest& request,
                                            const HttpOptions& options, const BodyCallback& on_body,
                                            const HeadCallback& on_head) {
  co_await connection.open(url);
  std::string head;
  head.reserve(256 + request.body.size());
  head.append(request.method).append(" ").append(url.target).append(" HTTP/1.1\r\nHost: ");
  head.append(host_header(url)).append("\r\n");
  for (const auto& h : request.headers) head.append(h.name).append(": ").append(h.value).append("\r\n");
  // POST, PUT and PATCH always carry a length, 'Content-Length: 0' when empty.
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
    head.append("Content-Length: ").append(std::to_string(request.body.size())).append("\r\n");
  }
  // Each connection serves one request; read_to_end relies on the server closing.
  head.append("Connection: close\r\n\r\n");
  head.append(request.body);
  co_await connection.write(head);

  HttpResponse response;
  std::uint64_t header_bytes = 0;
  while (true) {
    // The room left in the budget shared by status and header lines, interim responses included:
    // with max_header_bytes 8192 and 8000 bytes read, a line may be at most 192 bytes.
    std::size_t room = static_cast<std::size_t>(options.max_header_bytes - std::min(options.max_header_bytes, header_bytes));
    std::string status_line = co_await connection.read_line(room, kHeaders, options.max_header_bytes);
    header_bytes += status_line.size() + 2;
    if (status_line.size() < 12 || status_line.compare(0, 5, "HTTP/") != 0) {
      throw std::runtime_error("malformed HTTP status line");
    }
    auto space = status_line.find(' ');
    int status = 0;
    // The code is parsed from after the first space with no end check, so a reason phrase may
    // follow it.
    auto [end, ec] = std::from_chars(status_line.data() + space + 1, status_line.data() + status_line.size(), status);
    if (ec != std::errc() || status < 100 || status > 999) throw std::runtime_error("malformed HTTP status line");
    response.status = status;
    response.headers.clear();
    while (true) {
      room = static_cast<std::size_t>(options.max_header_bytes - std::min(options.max_header_bytes, header_bytes));
      std::string line = co_await connection.read_line(room, kHeaders, options.max_header_bytes);
      header_bytes += line.size() + 2;
      if (line.empty()) break;
      auto colon = line.find(':');
      if (colon == std::string::npos || colon == 0) throw std::runtime_error("malformed HTTP header line");
      response.headers.emplace_back(lower(std::string_view(line).substr(0, colon)),
                                    std::string(trim(std::string_view(line).substr(colon + 1))));
    }
    if (status >= 200 || status == 101) break;  // 1xx interim responses are skipped
  }

  // Only 2xx bodies are streamed; error bodies stay in response.body. on_head sees status and
  // headers before any body byte.
  bool streamed = on_body && response.status >= 200 && response.status < 300;
  if (streamed && on_head) on_head(response);
  BodySink sink{streamed ? &on_body : nullptr, &response.body, options.max_body_bytes};
  // No body is read for HEAD, 204, 304 or a 101, the only status under 200 that ends the loop
  // above.
  if (request.method == "HEAD" || response.status == 204 || response.status == 304 || response.status < 200) {
    co_return response;
  }
  const std::string* encoding = response.header("transfer-encoding");
  const std::string* length = response.header("content-length");
  if (encoding && lower(*encoding).find("chunked") != std::string::npos) {
    co_await read_chunked(connection, sink);
  } else if (length) {
    std::uint64_t size = 0;
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), size);
    if (ec != std::errc() || end != length->data() + length->size()) {
      throw std::runtime_error("malformed Content-Length in HTTP response");
    }
    if (size > options.max_body_bytes) throw body_limit_error(options.max_body_bytes);
    co_await read_exact(connection, size, sink);
  } else {
    co_await read_to_end(connection, sink);
  }
  co_return response;
}

void check_request(const HttpRequest& request) {
  if (request.method.empty()) throw std::invalid_argument("empty HTTP method");
  for (unsigned char c : request.method) {
    if (!is_token_char(c)) throw std::invalid_argument("HTTP method contains an invalid character");
  }
  for (const auto& h : request.headers) check_header(h.name, h.value);
}

asio::awaitable<HttpResponse> run_exchange(HttpRequest request, HttpOptions options, BodyCallback on_body,
                                           HeadCallback on_head = {}) {
  check_request(request);
  Url url = parse_url(request.url);
  auto executor = co_await asio::this_coro::executor;
  for (int redirects = 0;; ++redirects) {
    // A fresh connection per hop; the guard's destructor stops the guards and closes the socket
    // when the iteration ends or throws.
    auto connection = Connection::create(executor, options);
    ConnectionGuard guard(*connection);
    HttpResponse response = co_await exchange_once(*connection, url, request, options, on_body, on_head);
    const std::string* location = response.header("location");
    // Only 307 and 308 with a Location are followed; they keep method and body, and the same
    // request is resent.
    if ((response.status != 307 && response.status != 308) || !location) co_return response;
    if (redirects >= options.max_redirects) {
      throw std::runtime_error("too many HTTP redirects (limit " + std::to_string(options.max_redirects) + ")");
    }
    Url next = parse_url(resolve_location(url, *location));
    // Compared as scheme, host and port; headers removed here stay removed for every later hop.
    if (next.origin() != url.origin()) {
      // Credentials stay with the origin they were meant for.
      std::erase_if(request.headers, [](const HttpHeader& h) { return h.sensitive; });
    }
    // Plain http after https needs allow_insecure_loopback, and open still demands a loopback
    // peer.
    if (url.tls() && !next.tls() && !options.allow_insecure_loopback) {
      throw std::runtime_error("refusing a redirect from https:// to http://");
    }
    url = std::move(next);
  }
}

}  // namespace

ConnectionGuard::ConnectionGuard(Connection& connection) : connection_(connection) { connection_.start_guards(); }

ConnectionGuard::~ConnectionGuard() { connection_.stop_guards(); }

// Blocking form: the request runs on a private single-threaded io_context driven by run_watched on
// the calling thread, with the caller's token replaced by one from LinkedCancelToken::watched;
// result.get() returns the response or rethrows the coroutine's exception.
HttpResponse http_request(const HttpRequest& request, const HttpOptions& options, const BodyCallback& on_body) {
  LinkedCancelToken stop = LinkedCancelToken::watched(options.cancel_token);
  HttpOptions watched = options;
  watched.cancel_token = stop.token();
  asio::io_context context(1);
  auto result = asio::co_spawn(context, run_exchange(request, std::move(watched), on_body), asio::use_future);
  run_watched(context);
  return result.get();
}

asio::awaitable<HttpResponse> http_request_async(HttpRequest request, HttpOptions options, BodyCallback on_body,
                                                 HeadCallback on_head) {
  co_return co_await run_exchange(std::move(request), std::move(options), std::move(on_body), std::move(on_head));
}

// Judges text only, without resolving: 'localhost', '::1' and names of digits and dots starting
// '127.' pass in any case; '127.example.com' fails.
bool is_loopback_host(std::string_view host) {
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "localhost" || lower == "::1") return true;
  return lower.rfind("127.", 0) == 0 && lower.find_first_not_of("0123456789.") == std::string::npos;
}

}  // namespace quillmar::llm
