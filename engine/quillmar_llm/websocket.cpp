// A WebSocket (RFC 6455) client for the schemas whose vendor streams replies over one: a verified
// upgrade, one masked text frame with the request, then JSON messages until a final event.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <asio/this_coro.hpp>
#include <cctype>
#include <optional>
#include <charconv>
#include <stdexcept>

#include "http_transport.hpp"
#include "quillmar_core/canonical.hpp"
#include "quillmar_core/errors.hpp"
#include "quillmar_core/json_memory.hpp"
#include "wire_client.hpp"

namespace quillmar::llm {
namespace {

// The output is sized to the padded length, 4 characters for each started group of 3 bytes, then
// cut to the count EVP_EncodeBlock returns. Example: 16 bytes give (16+2)/3*4 = 24 characters.
std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// A runtime_error from system_random_bytes becomes this error, including when the bytes were
// wanted for a frame mask.
void random_bytes(unsigned char* out, int size) {
  try {
    system_random_bytes(out, static_cast<std::size_t>(size));
  } catch (const std::runtime_error&) {
    throw std::runtime_error("no random bytes for the WebSocket handshake");
  }
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

enum Opcode : unsigned char { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

// Builds one final (FIN set) frame. Every client frame is masked, so the second byte always
// carries the mask bit. Lengths under 126 fit in that byte; lengths up to 65535 take a 16-bit
// big-endian extension, and larger ones a 64-bit extension. Example: a 300-byte text payload gives
// 0x81, 0xFE, 0x01, 0x2C, four mask bytes, then 300 masked bytes.
std::string frame(unsigned char opcode, std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + 14);
  out.push_back(static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(0x80 | payload.size()));
  } else if (payload.size() <= 0xffff) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((payload.size() >> shift) & 0xff));
  }
  unsigned char mask[4];
  random_bytes(mask, 4);
  out.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return out;
}

// Uses buffered bytes first and reads more only when the buffer is empty; the stream ending early
// is an error. Callers bound size first, because the reserve allocates it in full.
asio::awaitable<std::string> read_exact(Connection& connection, std::uint64_t size) {
  std::string out;
  out.reserve(static_cast<std::size_t>(size));
  while (out.size() < size) {
    auto available = connection.peek();
    if (available.empty()) {
      if (!co_await connection.fill()) throw std::runtime_error("WebSocket connection closed mid-frame");
      continue;
    }
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size - out.size(), available.size()));
    out.append(available.substr(0, n));
    connection.consume(n);
  }
  co_return out;
}

// Fails the connection over a frame that breaks the protocol: a close frame with status 1002
// (protocol error) goes out first, then the call fails.
asio::awaitable<void> fail_protocol(Connection& connection, const char* what) {
  try {
    co_await connection.write(frame(kClose, std::string("\x03\xea", 2)));
  } catch (const graph::CancelledError&) {
    throw;
  } catch (const std::exception&) {
    // The peer may be gone already; the call fails all the same.
  }
  throw std::runtime_error(std::string("WebSocket protocol error: ") + what);
}

}  // namespace

asio::awaitable<std::optional<HttpResponse>> websocket_exchange(const HttpRequest& request, const HttpOptions& options,
                                                                const WireSettings& settings,
                                                                const json& websocket,
                                                                std::function<void(const json&)> on_message) {
  // The schema's endpoint, when it is a string, replaces the request URL's target; either way the
  // result is appended to the base URL.
  const std::string endpoint = json_member(websocket, "endpoint").is_string()
                                   ? json_member(websocket, "endpoint").get<std::string>()
                                   : parse_url(request.url).target;
  Url url = parse_url(settings.base_url + endpoint);
  auto connection = Connection::create(co_await asio::this_coro::executor, options);
  // The guard keeps the cancel token and watchdog armed until this coroutine leaves by any path,
  // then closes the connection.
  ConnectionGuard guard(*connection);
  co_await connection->open(url);

  unsigned char nonce[16];
  // The key is 16 random bytes in base64; the server's accept value is checked against it below.
  random_bytes(nonce, sizeof nonce);
  const std::string key = base64(nonce, sizeof nonce);
  std::string head = "GET " + url.target + " HTTP/1.1\r\nHost: " + url.host;
  // The port is written in Host only when it is not the scheme's default.
  if (url.port != (url.tls() ? 443 : 80)) head += ":" + std::to_string(url.port);
  head += "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " + key +
          "\r\n";
  for (const auto& h : request.headers) {
    // The request's content-type and accept headers are left out of the upgrade; every other
    // header is sent.
    if (lower(h.name) == "content-type" || lower(h.name) == "accept") continue;
    head += h.name + ": " + h.value + "\r\n";
  }
  head += "\r\n";
  co_await connection->write(head);

  // The upgrade answer, within the handshake limit.
  HttpResponse response;
  // All handshake lines share one budget, so each line may use only what is left, and its CR LF
  // counts too. Example: a budget of 8192 and a 100-byte status line leave 8090.
  std::uint64_t budget = settings.ws_max_handshake_bytes;
  auto next_line = [&]() -> asio::awaitable<std::string> {
    std::string line = co_await connection->read_line(static_cast<std::size_t>(budget), "WebSocket handshake");
    budget -= std::min<std::uint64_t>(budget, line.size() + 2);
    co_return line;
  };
  std::string status = co_await next_line();
  // A status line needs at least 12 characters, as in "HTTP/1.1 101"; the code is read from the
  // three characters after the version and the space.
  if (status.size() < 12 || status.compare(0, 5, "HTTP/") != 0) throw std::runtime_error("malformed WebSocket handshake");
  std::from_chars(status.data() + 9, status.data() + 12, response.status);
  for (std::string line = co_await next_line(); !line.empty(); line = co_await next_line()) {
    auto colon = line.find(':');
    if (colon == std::string::npos) throw std::runtime_error("malformed WebSocket handshake header");
    std::string value = line.substr(colon + 1);
    // Values are trimmed at both ends and names are stored lowercase, which is why the lookups
    // below use lowercase names.
    value.erase(0, value.find_first_not_of(" \t"));
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    response.headers.emplace_back(lower(line.substr(0, colon)), value);
  }
  if (response.status != 101) {
    // A refused upgrade: hand back its (bounded) body for the usual error mapping.
    if (const std::string* length = response.header("content-length")) {
      std::uint64_t size = 0;
      std::from_chars(length->data(), length->data() + length->size(), size);
      response.body = co_await read_exact(*connection, std::min<std::uint64_t>(size, 65536));
    }
    co_return response;
  }
  // The accept value must be the base64 of the SHA-1 of the key followed by the protocol's fixed
  // GUID.
  std::string expected_input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(expected_input.data()), expected_input.size(), digest);
  const std::string* accept = response.header("sec-websocket-accept");
  const std::string* upgrade = response.header("upgrade");
  if (!accept || *accept != base64(digest, sizeof digest) || !upgrade || lower(*upgrade) != "websocket") {
    throw std::runtime_error("WebSocket handshake was not accepted properly");
  }

  // The request: the HTTP body with the schema's envelope members first.
  json body = parse_json(request.body);
  // Template members are never overwritten by body members with the same key, and body members
  // listed in omit are dropped.
  json message = json_member(websocket, "message").is_object() ? json_member(websocket, "message") : json::object();
  const json& omit = json_member(websocket, "omit");
  for (auto it = body.begin(); it != body.end(); ++it) {
    bool omitted = omit.is_array() && std::find(omit.begin(), omit.end(), json(it.key())) != omit.end();
    if (!omitted && !message.contains(it.key())) message[it.key()] = it.value();
  }
  co_await connection->write(frame(kText, message.dump()));

  const json& done = json_member(websocket, "done");
  std::string assembled;
  bool in_message = false;
  // Every byte of the reply counts toward the response limit, frame headers and control frames
  // included, so a peer cannot stream endlessly in frames that carry (almost) nothing.
  std::uint64_t received = 0;
  // The check compares against what is left instead of adding first, so received never overflows.
  // Example: with a limit of 1000 and received at 990, a 2-byte header leaves 8, so a 20-byte
  // payload then throws.
  auto count = [&](std::uint64_t bytes) {
    if (bytes > options.max_body_bytes - std::min(received, options.max_body_bytes)) {
      throw body_limit_error(options.max_body_bytes);
    }
    received += bytes;
  };
  // The answer to the latest ping, written once the bytes already received are handled: a burst
  // of pings gets one pong, so what the client writes back stays small beside what it reads.
  std::optional<std::string> pong;
  while (true) {
    // A ping arriving before the buffer drains replaces the payload to answer.
    if (pong && connection->peek().empty()) {
      co_await connection->write(frame(kPong, *pong));
      pong.reset();
    }
    // Bytes are counted before they are read, so a reply over the limit fails before any further
    // read.
    count(2);
    std::string header = co_await read_exact(*connection, 2);
    auto b0 = static_cast<unsigned char>(header[0]);
    auto b1 = static_cast<unsigned char>(header[1]);
    unsigned char opcode = b0 & 0x0f;
    bool fin = (b0 & 0x80) != 0;
    bool control = (opcode & 0x08) != 0;
    // fail_protocol always throws, so each failing check ends the exchange at that point.
    if (b0 & 0x70) co_await fail_protocol(*connection, "a frame with reserved bits set");
    if (b1 & 0x80) co_await fail_protocol(*connection, "the server sent a masked frame");
    if (opcode > kBinary && opcode != kClose && opcode != kPing && opcode != kPong) {
      co_await fail_protocol(*connection, "a frame with an unknown opcode");
    }
    if (control && !fin) co_await fail_protocol(*connection, "a fragmented control frame");
    if (control && (b1 & 0x7f) > 125) co_await fail_protocol(*connection, "a control frame longer than 125 bytes");
    // Control frames may come between fragments, but a new text or binary frame may not.
    if (opcode == kContinuation && !in_message) {
      co_await fail_protocol(*connection, "a continuation frame outside a message");
    }
    if ((opcode == kText || opcode == kBinary) && in_message) {
      co_await fail_protocol(*connection, "a message interleaved with another");
    }
    std::uint64_t length = b1 & 0x7f;
    // A length of 126 means a 16-bit length follows and 127 a 64-bit one, both big-endian.
    // Example: 0x01 0x00 after 126 give 256.
    if (length >= 126) {
      count(length == 126 ? 2 : 8);
      std::string extended = co_await read_exact(*connection, length == 126 ? 2 : 8);
      length = 0;
      for (char c : extended) length = (length << 8) | static_cast<unsigned char>(c);
    }
    // The frame limit is checked before the payload is read, so read_exact never reserves more
    // than it.
    if (length > settings.ws_max_frame_payload_bytes) {
      throw std::runtime_error("WebSocket frame exceeds " + std::to_string(settings.ws_max_frame_payload_bytes) +
                               " bytes");
    }
    count(length);
    std::string payload = co_await read_exact(*connection, length);
    if (opcode == kPing) {
      pong = std::move(payload);
      continue;
    }
    if (opcode == kPong) continue;
    // A close before the final event fails the call without a close frame in reply.
    if (opcode == kClose) throw std::runtime_error("WebSocket closed before the reply was complete");
    if (opcode != kContinuation) {
      assembled.clear();
      in_message = true;
    }
    // Example: with a 1 MiB message limit, fragments of 600 KiB and 500 KiB fail on the second.
    if (assembled.size() + payload.size() > settings.ws_max_message_payload_bytes) {
      throw std::runtime_error("WebSocket message exceeds " + std::to_string(settings.ws_max_message_payload_bytes) +
                               " bytes");
    }
    assembled += payload;
    if (!fin) continue;
    in_message = false;
    // Each completed message is parsed under the response limit and handed to on_message, the
    // final one included.
    json data = parse_reply_json(assembled, options.max_body_bytes, "the WebSocket server");
    if (data.is_discarded()) throw std::runtime_error("malformed WebSocket message");
    on_message(data);
    const json& type = json_member(data, "type");
    // The exchange ends when the message's type is one of the schema's done values; a close frame
    // is sent and no response is returned.
    if (done.is_array() && std::find(done.begin(), done.end(), type) != done.end()) {
      std::string close_code("\x03\xe8", 2);  // 1000, normal closure
      co_await connection->write(frame(kClose, close_code));
      co_return std::nullopt;
    }
  }
}

}  // namespace quillmar::llm
