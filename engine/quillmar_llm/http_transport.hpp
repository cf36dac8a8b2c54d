#pragma once
// The connection under the HTTP client: connect (TLS or loopback plain text), buffered reads and
// writes, the connect/read/total timeouts and cancellation through the cancel token.
//
// The connection's coroutine runs on its caller's executor, whose threads may resume it, the
// watchdog and a cancel token's callback at once: the socket mutex serialises what they do to the
// socket, the timer and the resolver (an operation starting, a close). Operations are started from
// the coroutine's body (quillmar_core/started_operation.hpp), where a failure to start one, for
// want of memory, is the request's error.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "quillmar_llm/http_client.hpp"
#include "tls_socket.hpp"

namespace quillmar::llm {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  static std::shared_ptr<Connection> create(asio::any_io_executor executor, const HttpOptions& options);
  ~Connection();

  // Resolves, connects and, for https, completes a verified TLS handshake.
  asio::awaitable<void> open(const Url& url);
  asio::awaitable<void> write(std::string_view bytes);
  // Reads more bytes into the buffer; false at the end of the stream.
  asio::awaitable<bool> fill();
  // The next line without its CR LF; throws when it is longer than max_bytes. The error names `what`
  // and `limit` (max_bytes when 0): a line that is one of several sharing a budget reports the budget.
  asio::awaitable<std::string> read_line(std::size_t max_bytes, const char* what, std::uint64_t limit = 0);
  // Appends up to max_bytes buffered or newly read bytes to out; 0 at the end of the stream.
  asio::awaitable<std::size_t> read_some(std::string& out, std::size_t max_bytes);
  std::string_view peek() const;
  void consume(std::size_t n);

 private:
  friend class ConnectionGuard;
  enum class Abort { none, cancelled, timed_out, no_memory };
  struct CancelLink {
    std::mutex mutex;
    bool active = true;
  };

  Connection(asio::any_io_executor executor, const HttpOptions& options);
  void start_guards();
  void stop_guards();
  void set_phase_timeout(std::chrono::milliseconds timeout);
  std::chrono::steady_clock::time_point next_deadline() const;
  // The watchdog: a timer wait, started again at each expiry until the connection finishes.
  void arm_watchdog();
  void on_watchdog();
  asio::awaitable<std::error_code> connect(const std::vector<asio::ip::tcp::endpoint>& endpoints);
  void abort(Abort why);
  void close_locked() noexcept;
  void check(const std::error_code& ec, const char* what) const;

  asio::any_io_executor executor_;
  std::mutex socket_mutex_;  // guards socket_, timer_, resolver_, the deadlines, finished_ and aborted_'s change
  asio::ip::tcp::socket socket_;
  GuardedSocket plain_{socket_, socket_mutex_};
  asio::ip::tcp::resolver resolver_;
  std::unique_ptr<TlsStream> tls_;
  asio::steady_timer timer_;
  HttpOptions options_;
  std::string buffer_;
  std::size_t start_ = 0;
  std::chrono::steady_clock::time_point phase_deadline_ = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point total_deadline_ = std::chrono::steady_clock::time_point::max();
  bool watching_ = false;
  bool resolving_ = false;
  bool finished_ = false;
  std::atomic<Abort> aborted_{Abort::none};
  std::shared_ptr<CancelLink> cancel_link_ = std::make_shared<CancelLink>();
  std::uint64_t cancel_id_ = 0;
};

// The error of a reply whose body (a whole stream included) grows beyond `limit` bytes.
std::runtime_error body_limit_error(std::uint64_t limit);

// Arms the cancel token and the watchdog for a connection's lifetime and closes it at the end.
class ConnectionGuard {
 public:
  explicit ConnectionGuard(Connection& connection);
  ~ConnectionGuard();
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;

 private:
  Connection& connection_;
};

}  // namespace quillmar::llm
