#pragma once
// What the program compiler and a JavaScript worker process say to each other over their stream
// socket: per compile one request (the script's limits, its source id and its text) and one reply
// (the script phase's result as JSON). Each is a frame: a 16-byte header (magic, kind, body length)
// and a body whose length the reader bounds before it reads it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "javascript/sandbox.hpp"

namespace quillmar::program::javascript::worker {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kHeaderBytes = 16;
inline constexpr std::uint32_t kRequestMagic = 0x514a5751;  // "QWJQ" read as little-endian bytes
inline constexpr std::uint32_t kReplyMagic = 0x524a5751;

enum class ReplyKind : std::uint32_t {
  Result = 1,       // the body is the result's JSON
  OutOfMemory = 2,  // the worker could not hold the result (its address space is limited)
  NoThread = 3,     // the worker could not start the script's thread (the process limit of threads)
};

struct Header {
  std::uint32_t magic = 0;
  std::uint32_t kind = 0;
  std::uint64_t length = 0;
};

std::string encode_header(const Header& header);
Header decode_header(const char (&bytes)[kHeaderBytes]);

// The request frame up to the script's text, which follows it on the socket as it stands.
std::string encode_request_head(const std::string& source_id, std::uint64_t text_bytes, const ScriptLimits& limits);

struct Request {
  std::string source_id;
  std::string text;
  ScriptLimits limits;
};

// A request's body; nullopt when it is not one.
std::optional<Request> decode_request(std::string body);

// The reply frame of a result (a body of at most reply_bound bytes: the script bounds what it emits).
std::string encode_result_reply(const ScriptResult& result);
// A reply without a body.
std::string encode_reply(ReplyKind kind);

// The most bytes a reply body may take for these limits.
std::uint64_t reply_bound(const ScriptLimits& limits);

// A result's body as the host takes it from a process that ran untrusted code: nullopt unless it is
// one. The document is checked again (its nesting and canonical size); one past the limits is
// reported as the sandbox reports it. The body is dropped as soon as it is parsed, so the host holds
// about one copy of the document at a time.
std::optional<ScriptResult> decode_result(std::string body, const std::string& source_id,
                                          const ScriptLimits& limits);

enum class Io { Done, Closed, Late };

// Writes all of `data` to the socket `fd` (non-blocking or not) by `deadline`: Closed when the peer
// is gone (no SIGPIPE is raised), Late when the deadline passed first.
Io write_all(int fd, std::string_view data, Clock::time_point deadline);

// Reads exactly `size` bytes into `out` by `deadline`; Closed on end of stream or a reset.
Io read_exact(int fd, char* out, std::size_t size, Clock::time_point deadline);

// A reply frame as read from a worker: Malformed when its header is not a reply's or announces more
// than reply_bound(limits) (nothing past the header is read then).
struct Reply {
  enum class State { Done, Closed, Late, Malformed } state = State::Closed;
  std::uint32_t kind = 0;
  std::string body;
};
Reply read_reply(int fd, const ScriptLimits& limits, Clock::time_point deadline);

}  // namespace quillmar::program::javascript::worker
