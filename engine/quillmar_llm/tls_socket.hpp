#pragma once
// The TCP socket under a connection's streams. Every transfer starts with the connection's socket
// mutex held (GuardedSocket), so a stop that closes the socket from another thread (a cancel token,
// the watchdog) never meets a transfer starting, wherever the composed operation above it goes on.
//
// Under a TLS stream, every OpenSSL call of a TLS operation also runs inside a LibraryCall
// (quillmar_core/library_calls.hpp): a fork never comes while OpenSSL holds one of its process-wide
// locks (its algorithm and certificate stores, its random generators) for the engine. asio's TLS
// engine calls OpenSSL where an operation starts (start_tls_operation opens the call there) and in
// the completion of each transfer of the socket under it (TlsSocket opens it there); the
// operation's own completion, the code that awaits it, runs outside the call. The stream is used
// for one operation at a time: asio's TLS engine would resume an operation that waited for another
// one's transfer from a timer, outside the call.
#include <asio/associator.hpp>
#include <asio/async_result.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>
#include <mutex>
#include <type_traits>
#include <utility>

#include "quillmar_core/library_calls.hpp"

namespace quillmar::llm {

// A completion handler run inside a LibraryCall.
template <class Handler>
struct InLibraryCall {
  Handler handler;
  template <class... Args>
  void operator()(Args&&... args) {
    LibraryCall call;
    std::move(handler)(std::forward<Args>(args)...);
  }
};

// A completion handler run outside the LibraryCall it is called in.
template <class Handler>
struct OutsideLibraryCall {
  Handler handler;
  template <class... Args>
  void operator()(Args&&... args) {
    LibraryCallPause outside;
    std::move(handler)(std::forward<Args>(args)...);
  }
};

// A socket whose transfers start with `guard` held.
class GuardedSocket {
 public:
  using socket_type = asio::ip::tcp::socket;
  using executor_type = socket_type::executor_type;
  using lowest_layer_type = socket_type::lowest_layer_type;

  GuardedSocket(socket_type& socket, std::mutex& guard) noexcept : socket_(socket), guard_(guard) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  lowest_layer_type& lowest_layer() noexcept { return socket_.lowest_layer(); }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    std::lock_guard lock(guard_);
    socket_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    std::lock_guard lock(guard_);
    socket_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  socket_type& socket_;
  std::mutex& guard_;
};

// The same under a TLS stream, whose transfers complete inside a LibraryCall.
class TlsSocket {
 public:
  using socket_type = GuardedSocket::socket_type;
  using executor_type = GuardedSocket::executor_type;
  using lowest_layer_type = GuardedSocket::lowest_layer_type;

  explicit TlsSocket(GuardedSocket socket) noexcept : socket_(socket) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  lowest_layer_type& lowest_layer() noexcept { return socket_.lowest_layer(); }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    socket_.async_read_some(buffers, InLibraryCall<std::decay_t<Handler>>{std::forward<Handler>(handler)});
  }

  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    socket_.async_write_some(buffers, InLibraryCall<std::decay_t<Handler>>{std::forward<Handler>(handler)});
  }

 private:
  GuardedSocket socket_;
};

using TlsStream = asio::ssl::stream<TlsSocket>;

// Starts a TLS operation, `start(handler)`, inside a LibraryCall; `token` completes outside one.
template <class Signature, class Token, class Start>
auto start_tls_operation(Token&& token, Start start) {
  return asio::async_initiate<Token, Signature>(
      [](auto handler, Start begin) {
        LibraryCall call;
        begin(OutsideLibraryCall<std::decay_t<decltype(handler)>>{std::move(handler)});
      },
      token, std::move(start));
}

}  // namespace quillmar::llm

namespace asio {

// The wrapped handler's executor, allocator and cancellation slot are the wrapper's.
template <template <typename, typename> class Associator, typename Handler, typename DefaultCandidate>
struct associator<Associator, quillmar::llm::InLibraryCall<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const quillmar::llm::InLibraryCall<Handler>& h, const DefaultCandidate& c = DefaultCandidate()) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};

template <template <typename, typename> class Associator, typename Handler, typename DefaultCandidate>
struct associator<Associator, quillmar::llm::OutsideLibraryCall<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const quillmar::llm::OutsideLibraryCall<Handler>& h, const DefaultCandidate& c = DefaultCandidate()) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};

}  // namespace asio
