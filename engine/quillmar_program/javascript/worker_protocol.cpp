#include "javascript/worker_protocol.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "diagnostics.hpp"
#include "program_document.hpp"
#include "quillmar_core/canonical.hpp"
#include "quillmar_core/json_memory.hpp"

namespace quillmar::program::javascript::worker {
namespace {

constexpr std::uint32_t kRequestKind = 1;
constexpr std::size_t kLimitFields = 6;  // memory, stack, operations, time, output, deadline
constexpr std::size_t kMaxSourceIdBytes = 4096;

void put_u64(std::string& out, std::uint64_t value) { out.append(reinterpret_cast<const char*>(&value), 8); }

std::uint64_t get_u64(std::string_view bytes, std::size_t at) {
  std::uint64_t value = 0;
  std::memcpy(&value, bytes.data() + at, 8);
  return value;
}

std::string frame(std::uint32_t magic, ReplyKind kind, const std::string& body) {
  std::string out = encode_header({magic, static_cast<std::uint32_t>(kind), body.size()});
  out += body;
  return out;
}

// Milliseconds until `deadline` for poll(): at least 1 while it lies ahead, -1 for no deadline.
int poll_timeout(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left + 1, 1 << 30));
}

// Waits until `fd` is ready for `events`; false once the deadline has passed.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int timeout = poll_timeout(deadline);
    const int ready = ::poll(&entry, 1, timeout);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // the next read or write reports the error
    if (ready == 0 && timeout == 0) return false;
    if (ready == 0 && Clock::now() >= deadline) return false;
  }
}

// Moves `size` bytes by `deadline`, `step(at)` sending or receiving what follows the first `at`.
template <typename Step>
Io transfer(int fd, std::size_t size, short events, Clock::time_point deadline, Step step) {
  std::size_t at = 0;
  while (at < size) {
    const ssize_t moved = step(at);
    if (moved > 0) {
      at += static_cast<std::size_t>(moved);
    } else if (moved < 0 && errno == EINTR) {
      continue;
    } else if (moved < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_ready(fd, events, deadline)) return Io::Late;
    } else {
      return Io::Closed;  // the end of the stream, a reset, or a peer gone (no SIGPIPE: MSG_NOSIGNAL)
    }
  }
  return Io::Done;
}

Diagnostic script_error(const char* code, const std::string& source_id, std::string message, json witness) {
  return error_diagnostic(code, detail::kPhaseScript, source_id, source_id, std::move(message), std::move(witness));
}

}  // namespace

std::string encode_header(const Header& header) {
  std::string out;
  out.append(reinterpret_cast<const char*>(&header.magic), 4);
  out.append(reinterpret_cast<const char*>(&header.kind), 4);
  put_u64(out, header.length);
  return out;
}

Header decode_header(const char (&bytes)[kHeaderBytes]) {
  Header header;
  std::memcpy(&header.magic, bytes, 4);
  std::memcpy(&header.kind, bytes + 4, 4);
  std::memcpy(&header.length, bytes + 8, 8);
  return header;
}

std::string encode_request_head(const std::string& source_id, std::uint64_t text_bytes, const ScriptLimits& limits) {
  std::string body;
  put_u64(body, limits.memory_bytes);
  put_u64(body, limits.stack_bytes);
  put_u64(body, limits.operations);
  put_u64(body, limits.time_ms);
  put_u64(body, limits.output_bytes);
  // Both processes read the same monotonic clock.
  put_u64(body, static_cast<std::uint64_t>(limits.deadline.time_since_epoch().count()));
  put_u64(body, source_id.size());
  body += source_id;
  std::string out = encode_header({kRequestMagic, kRequestKind, body.size() + text_bytes});
  return out + body;
}

std::optional<Request> decode_request(std::string body) {
  constexpr std::size_t fixed = (kLimitFields + 1) * 8;
  if (body.size() < fixed) return std::nullopt;
  Request request;
  ScriptLimits& limits = request.limits;
  limits.memory_bytes = get_u64(body, 0);
  limits.stack_bytes = get_u64(body, 8);
  limits.operations = get_u64(body, 16);
  limits.time_ms = get_u64(body, 24);
  limits.output_bytes = get_u64(body, 32);
  limits.deadline = Clock::time_point(Clock::duration(static_cast<Clock::rep>(get_u64(body, 40))));
  const std::uint64_t id_bytes = get_u64(body, 48);
  if (id_bytes > kMaxSourceIdBytes || id_bytes > body.size() - fixed) return std::nullopt;
  request.source_id = body.substr(fixed, id_bytes);
  body.erase(0, fixed + id_bytes);
  request.text = std::move(body);
  return request;
}

std::string encode_result_reply(const ScriptResult& result) {
  json diagnostics = json::array();
  for (const auto& d : result.diagnostics) diagnostics.push_back(diagnostic_json(d));
  json duplicates = json::array();
  for (const auto& name : result.duplicate_graphs) duplicates.push_back(name);
  json body = json::object();
  json_append_member(body, "diagnostics", std::move(diagnostics));
  json_append_member(body, "document", result.document);
  json_append_member(body, "sites", result.sites);
  json_append_member(body, "duplicate_graphs", std::move(duplicates));
  json_append_member(body, "program_line", result.program_line);
  return frame(kReplyMagic, ReplyKind::Result, body.dump(-1, ' ', false, json::error_handler_t::replace));
}

std::string encode_reply(ReplyKind kind) { return frame(kReplyMagic, kind, std::string()); }

std::uint64_t reply_bound(const ScriptLimits& limits) {
  // What emit() may hold (three UTF-8 bytes a character of the document and the script's memory for
  // the call sites), and room for the diagnostics.
  constexpr std::uint64_t kHuge = std::uint64_t{1} << 60;
  return 3 * std::min(limits.output_bytes, kHuge) + std::min(limits.memory_bytes, kHuge) + (4u << 20);
}

std::optional<ScriptResult> decode_result(std::string body, const std::string& source_id,
                                          const ScriptLimits& limits) {
  // The document, the program step around a value and the result around the document.
  ScriptResult result;
  json parsed;
  try {
    // Built member by member into objects sized once they close (growing an object as the plain
    // parser does would copy the members it holds, the document with them), within a budget.
    JsonMemoryBudget budget(reply_memory_limit(reply_bound(limits)), "the JavaScript engine's worker process");
    parsed = parse_json_within(body, budget, detail::kMaxScriptDocumentDepth + 4);
    std::string().swap(body);
    if (!parsed.is_object()) return std::nullopt;
    const json& diagnostics = json_member(parsed, "diagnostics");
    const json& duplicates = json_member(parsed, "duplicate_graphs");
    const json& line = json_member(parsed, "program_line");
    const json& sites = json_member(parsed, "sites");
    if (!diagnostics.is_array() || !duplicates.is_array() || !line.is_number_unsigned() ||
        line.get<std::uint64_t>() > UINT32_MAX || !(sites.is_object() || sites.is_null()))
      return std::nullopt;
    for (const auto& d : diagnostics) result.diagnostics.push_back(diagnostic_from_json(d));
    for (const auto& name : duplicates) {
      if (!name.is_string()) return std::nullopt;
      result.duplicate_graphs.push_back(name.get<std::string>());
    }
    result.program_line = line.get<std::uint32_t>();
    result.sites = sites.is_object() ? sites : json::object();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!result.diagnostics.empty()) return result;
  json document = std::move(parsed["document"]);
  // What the sandbox checked is checked again on what arrived.
  if (const auto path = detail::first_too_deep(document, detail::kMaxScriptDocumentDepth)) {
    result.diagnostics.push_back(script_error(
        "JS_NOT_JSON", source_id,
        "the program document is not JSON: nested deeper than " + std::to_string(detail::kMaxScriptDocumentDepth) +
            " levels at " + *path,
        json{{"path", *path}}));
    return result;
  }
  if (canonical_json_size(document) > limits.output_bytes) {
    result.diagnostics.push_back(script_error("JS_OUTPUT_TOO_LARGE", source_id,
                                              "the program document is larger than " +
                                                  std::to_string(limits.output_bytes) + " bytes",
                                              json{{"limit_bytes", limits.output_bytes}}));
    return result;
  }
  result.document = std::move(document);
  return result;
}

Io write_all(int fd, std::string_view data, Clock::time_point deadline) {
  return transfer(fd, data.size(), POLLOUT, deadline, [&](std::size_t at) {
    return ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
  });
}

Io read_exact(int fd, char* out, std::size_t size, Clock::time_point deadline) {
  return transfer(fd, size, POLLIN, deadline,
                  [&](std::size_t at) { return ::recv(fd, out + at, size - at, MSG_DONTWAIT); });
}

Reply read_reply(int fd, const ScriptLimits& limits, Clock::time_point deadline) {
  const auto state = [](Io io) { return io == Io::Late ? Reply::State::Late : Reply::State::Closed; };
  Reply reply;
  char head[kHeaderBytes];
  if (const Io io = read_exact(fd, head, sizeof head, deadline); io != Io::Done) {
    reply.state = state(io);
    return reply;
  }
  const Header header = decode_header(head);
  if (header.magic != kReplyMagic || header.length > reply_bound(limits)) {
    reply.state = Reply::State::Malformed;
    return reply;
  }
  reply.kind = header.kind;
  reply.body.resize(header.length);
  const Io io = read_exact(fd, reply.body.data(), reply.body.size(), deadline);
  reply.state = io == Io::Done ? Reply::State::Done : state(io);
  return reply;
}

}  // namespace quillmar::program::javascript::worker
