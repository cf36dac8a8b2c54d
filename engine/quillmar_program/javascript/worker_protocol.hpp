#pragma once
// What the program compiler and a JavaScript worker process say to each other over their stream
// socket: per compile one request (the script's limits, its source id and its text) and one reply
// (the script phase's result as JSON). Each is a frame: a 24-byte header (magic, kind, request id,
// body length) and a body whose length the reader bounds before it reads it. A reply carries the id
// of the request it answers.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "javascript/sandbox.hpp"

namespace quillmar::program::javascript::worker {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kHeaderBytes = 24;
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
  std::uint64_t id = 0;  // of the request, and of the request a reply answers
};

std::string encode_header(const Header& header);
Header decode_header(const char (&bytes)[kHeaderBytes]);

// The request frame up to the script's text, which follows it on the socket as it stands.
std::string encode_request_head(std::uint64_t id, const std::string& source_id, std::uint64_t text_bytes,
                                const ScriptLimits& limits);

struct Request {
  std::string source_id;
  std::string text;
  ScriptLimits limits;
};

// A request's body; nullopt when it is not one.
std::optional<Request> decode_request(std::string body);

// The reply frame to request `id` of a result (a body of at most reply_bound bytes: the script
// bounds what it emits).
std::string encode_result_reply(const ScriptResult& result, std::uint64_t id);
// A reply without a body.
std::string encode_reply(ReplyKind kind, std::uint64_t id);

// The most bytes a reply body may take for these limits.
std::uint64_t reply_bound(const ScriptLimits& limits);

// A result's body as the host takes it from a process that ran untrusted code: nullopt unless it is
// one, with every diagnostic one the script phase makes for `source_id`, at a line `text` has (see
// vouched_diagnostic), and every line of the sites within the text. The document is checked again
// (its nesting and canonical size); one past the limits is reported as the sandbox reports it. The
// body is dropped as soon as it is parsed, so the host holds about one copy of the document at a time.
// `refused`, when given, is set to what was wrong with a forged diagnostic or line.
std::optional<ScriptResult> decode_result(std::string body, const std::string& source_id, std::string_view text,
                                          const ScriptLimits& limits, const char** refused = nullptr);

// A diagnostic a worker sent, as the host passes it on: nullopt unless it is one the script phase
// makes (an error of phase 2 with a JS_ code, for `source_id`, its location that of its line, the line
// one `text` has, its texts on one line as error_diagnostic makes them); otherwise rebuilt by the host.
std::optional<Diagnostic> vouched_diagnostic(const json& sent, const std::string& source_id, std::uint32_t lines);

// The most lines `text` can have, whatever the engine counts as a line break.
std::uint32_t line_bound(std::string_view text);

enum class Io { Done, Closed, Late, Stalled };

// Writes all of `data` to the socket `fd` (non-blocking or not) by `deadline`: Closed when the peer
// is gone (no SIGPIPE is raised), Late when the deadline passed first.
Io write_all(int fd, std::string_view data, Clock::time_point deadline);

// Reads exactly `size` bytes into `out` by `deadline`; Closed on end of stream or a reset.
Io read_exact(int fd, char* out, std::size_t size, Clock::time_point deadline);

// Sends a request (`head`, then `text`) and waits until the peer has read all of it: Stalled when the
// peer reads none of it for `take_up` at a time (or not all by `deadline`), Closed when it is gone.
// Returns at once when the peer starts its reply.
Io deliver_request(int fd, std::string_view head, std::string_view text, Clock::time_point deadline,
                   Clock::duration take_up);

// A reply frame as read from a worker: Malformed (with `why`) when its header is not a reply's to
// request `id`, names no kind of reply, or announces more than reply_bound(limits) (nothing past the
// header is read then), or when more follows the reply on the socket.
struct Reply {
  enum class State { Done, Closed, Late, Malformed } state = State::Closed;
  std::uint32_t kind = 0;
  std::string body;
  const char* why = "";
};
Reply read_reply(int fd, std::uint64_t id, const ScriptLimits& limits, Clock::time_point deadline);

}  // namespace quillmar::program::javascript::worker
