#include "javascript/worker_protocol.hpp"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <vector>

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

std::string frame(std::uint32_t magic, ReplyKind kind, std::uint64_t id, const std::string& body) {
  std::string out = encode_header({magic, static_cast<std::uint32_t>(kind), body.size(), id});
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
  put_u64(out, header.id);
  return out;
}

Header decode_header(const char (&bytes)[kHeaderBytes]) {
  Header header;
  std::memcpy(&header.magic, bytes, 4);
  std::memcpy(&header.kind, bytes + 4, 4);
  std::memcpy(&header.length, bytes + 8, 8);
  std::memcpy(&header.id, bytes + 16, 8);
  return header;
}

std::string encode_request_head(std::uint64_t id, const std::string& source_id, std::uint64_t text_bytes,
                                const ScriptLimits& limits) {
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
  std::string out = encode_header({kRequestMagic, kRequestKind, body.size() + text_bytes, id});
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

std::string encode_result_reply(const ScriptResult& result, std::uint64_t id) {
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
  return frame(kReplyMagic, ReplyKind::Result, id, body.dump(-1, ' ', false, json::error_handler_t::replace));
}

std::string encode_reply(ReplyKind kind, std::uint64_t id) { return frame(kReplyMagic, kind, id, std::string()); }

std::uint64_t reply_bound(const ScriptLimits& limits) {
  // What emit() may hold (three UTF-8 bytes a character of the document and the script's memory for
  // the call sites), and room for the diagnostics.
  constexpr std::uint64_t kHuge = std::uint64_t{1} << 60;
  return 3 * std::min(limits.output_bytes, kHuge) + std::min(limits.memory_bytes, kHuge) + (4u << 20);
}

std::uint32_t line_bound(std::string_view text) {
  // QuickJS counts line feeds; carriage returns and U+2028 and U+2029 are counted too, so that no
  // count of lines can pass this one.
  std::uint64_t breaks = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n' || c == '\r') {
      ++breaks;
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      ++breaks;
    }
  }
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(breaks + 1, UINT32_MAX));
}

namespace {

bool is_script_code(const std::string& code) {
  if (code.size() <= 3 || code.size() > 64 || code.compare(0, 3, "JS_") != 0 || code == "JS_ENGINE_FAILED") return false;
  return std::all_of(code.begin() + 3, code.end(), [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; });
}

// A text as error_diagnostic leaves it: on one line and within its bound.
bool one_line(const std::string& text) { return one_line_text(text) == text; }

// Whether `at` is the location of the script `source_id` or of one of its `lines` lines.
bool vouched_location(const std::string& at, const std::string& source_id, std::uint32_t lines) {
  if (at == script_location(source_id, 0)) return true;
  const std::size_t colon = at.rfind(':');
  if (colon == std::string::npos) return false;
  const std::string_view number = std::string_view(at).substr(colon + 1);
  if (number.empty() || number.size() > 10 || number[0] == '0' ||
      !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  const std::uint64_t line = std::stoull(std::string(number));
  return line <= lines && at == script_location(source_id, static_cast<std::uint32_t>(line));
}

// A member of the reply's object as it stands in the text: its value's bytes and, for an array or
// an object, how many items it holds.
struct Member {
  std::string_view key;
  std::string_view value;
  std::size_t items = 0;
};

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// The members of the object `text` holds, in one pass that builds nothing: nullopt unless the text is
// an object of at most `most` members with plain keys. Says nothing else about the syntax.
std::optional<std::vector<Member>> object_members(std::string_view text, std::size_t most) {
  std::vector<Member> members;
  std::size_t start = std::string_view::npos;  // of the current key or value
  std::size_t inner_commas = 0;
  bool ok = true, closed = false, opened = false;
  const auto finish_value = [&](std::size_t end) {
    if (members.empty()) return false;
    Member& member = members.back();
    member.value = trimmed(text.substr(start, end - start));
    const std::string_view v = member.value;
    const bool container = v.size() >= 2 && (v.front() == '[' || v.front() == '{');
    member.items = container && !trimmed(v.substr(1, v.size() - 2)).empty() ? inner_commas + 1 : 0;
    inner_commas = 0;
    return true;
  };
  scan_json_structure(text, [&](std::size_t i, char c, std::size_t depth) {
    if (closed) {
      ok = blank(c);
    } else if (!opened) {
      ok = c == '{' || blank(c);
      opened = c == '{';
      start = i + 1;
    } else if (depth == 2 && c == ',') {
      ++inner_commas;
    } else if (depth == 1 && c == ':') {
      const std::string_view key = trimmed(text.substr(start, i - start));
      ok = members.size() < most && key.size() >= 2 && key.front() == '"' && key.back() == '"' &&
           key.substr(1, key.size() - 2).find_first_of("\\\"") == std::string_view::npos;
      if (ok) members.push_back({key.substr(1, key.size() - 2), {}, 0});
      start = i + 1;
    } else if (depth == 1 && c == ',') {
      ok = finish_value(i);
      start = i + 1;
    } else if (depth == 0) {
      ok = c == '}' && (members.empty() ? trimmed(text.substr(start, i - start)).empty() : finish_value(i));
      closed = true;
    }
    return ok;
  });
  if (!ok || !closed) return std::nullopt;
  return members;
}

enum class Shape { Result, DocumentTooLarge, Other };

// Whether the reply's text has the shape of a result within what a worker can send for `limits`: its
// members in the order the worker writes them, the sites and the duplicate names no more than the
// script's memory could hold, a few diagnostics; DocumentTooLarge when the document's text is larger
// than the output limit (the worker measured it in canonical form, which is never shorter). Checked
// before anything is built.
Shape result_shape(std::string_view body, const ScriptLimits& limits) {
  constexpr std::size_t kMostDiagnostics = 16;
  constexpr std::size_t kMostDiagnosticBytes = 4u << 20;
  constexpr std::uint64_t kLeastScriptBytesPerName = 32;  // a property and its key in the script's heap
  static constexpr std::string_view kOrder[] = {"diagnostics", "document", "sites", "duplicate_graphs",
                                                "program_line"};
  const std::optional<std::vector<Member>> members = object_members(body, std::size(kOrder));
  if (!members || members->size() != std::size(kOrder)) return Shape::Other;
  for (std::size_t i = 0; i < members->size(); ++i)
    if ((*members)[i].key != kOrder[i]) return Shape::Other;
  const std::uint64_t most_names = limits.memory_bytes / kLeastScriptBytesPerName + 1;
  const Member& diagnostics = (*members)[0];
  if (diagnostics.items > kMostDiagnostics || diagnostics.value.size() > kMostDiagnosticBytes ||
      (*members)[2].items > most_names || (*members)[3].items > most_names)
    return Shape::Other;
  return diagnostics.items == 0 && (*members)[1].value.size() > limits.output_bytes ? Shape::DocumentTooLarge
                                                                                      : Shape::Result;
}

}  // namespace

std::optional<Diagnostic> vouched_diagnostic(const json& sent, const std::string& source_id, std::uint32_t lines) {
  Diagnostic d;
  try {
    d = diagnostic_from_json(sent);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
  const std::uint32_t line = d.span ? d.span->line : 0;
  if (d.severity != kSeverityError || d.phase != detail::kPhaseScript || !is_script_code(d.code) ||
      d.source_id != source_id || (d.span && (line == 0 || line > lines)) ||
      d.location != script_location(source_id, line) || !one_line(d.message))
    return std::nullopt;
  for (const auto& related : d.related)
    if (!one_line(related.message) || !vouched_location(related.location, source_id, lines)) return std::nullopt;
  Diagnostic vouched = error_diagnostic(d.code, detail::kPhaseScript, source_id, d.location, d.message,
                                        std::move(d.witness));
  vouched.span = d.span;
  vouched.related = std::move(d.related);
  return vouched;
}

std::optional<ScriptResult> decode_result(std::string body, const std::string& source_id, std::string_view text,
                                          const ScriptLimits& limits, const char** refused) {
  const auto refuse = [&](const char* why) -> std::optional<ScriptResult> {
    if (refused) *refused = why;
    return std::nullopt;
  };
  // The document, the program step around a value and the result around the document.
  ScriptResult result;
  json parsed;
  const std::uint32_t lines = line_bound(text);
  const auto too_large = [&] {
    result.diagnostics.push_back(script_error("JS_OUTPUT_TOO_LARGE", source_id,
                                              "the program document is larger than " +
                                                  std::to_string(limits.output_bytes) + " bytes",
                                              json{{"limit_bytes", limits.output_bytes}}));
    return std::move(result);
  };
  switch (result_shape(body, limits)) {
    case Shape::Other: return refuse("sent a reply larger or of another shape than a result");
    case Shape::DocumentTooLarge: return too_large();
    case Shape::Result: break;
  }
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
    json& sites = parsed["sites"];
    if (!diagnostics.is_array() || !duplicates.is_array() || !line.is_number_unsigned() ||
        !(sites.is_object() || sites.is_null()))
      return std::nullopt;
    if (line.get<std::uint64_t>() > lines) return refuse("sent a line the script does not have");
    for (const auto& sent : diagnostics) {
      std::optional<Diagnostic> d = vouched_diagnostic(sent, source_id, lines);
      if (!d) return refuse("sent a diagnostic the script phase does not make");
      result.diagnostics.push_back(std::move(*d));
    }
    for (const auto& name : duplicates) {
      if (!name.is_string()) return std::nullopt;
      result.duplicate_graphs.push_back(name.get<std::string>());
    }
    if (sites.is_object())
      for (const auto& [path, site] : sites.items())
        if (!site.is_number_unsigned() || site.get<std::uint64_t>() > lines)
          return refuse("sent a line the script does not have");
    result.program_line = line.get<std::uint32_t>();
    result.sites = sites.is_object() ? std::move(sites) : json::object();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!result.diagnostics.empty()) return result;
  json document = std::move(parsed["document"]);
  parsed = json();
  // What the sandbox checked is checked again on what arrived.
  if (const auto path = detail::first_too_deep(document, detail::kMaxScriptDocumentDepth)) {
    result.diagnostics.push_back(script_error(
        "JS_NOT_JSON", source_id,
        "the program document is not JSON: nested deeper than " + std::to_string(detail::kMaxScriptDocumentDepth) +
            " levels at " + *path,
        json{{"path", *path}}));
    return result;
  }
  if (canonical_json_size(document) > limits.output_bytes) return too_large();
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

namespace {

// Whether bytes the host has not read wait on a worker's socket.
bool bytes_waiting(int fd) {
  char byte;
  ssize_t got;
  do {
    got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  return got > 0;
}

// Bytes of the socket's sending side the peer has not read yet; 0 when that cannot be told.
std::size_t unread_by_peer(int fd) {
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return static_cast<std::size_t>(queued);
}

}  // namespace

Io deliver_request(int fd, std::string_view head, std::string_view text, Clock::time_point deadline,
                   Clock::duration take_up) {
  // The peer has taken the request up once it has read all of it. Each byte it reads (a send that
  // finds room, a queue that shrinks) starts the take-up time again.
  Clock::time_point progress = Clock::now();
  std::size_t queued = SIZE_MAX;
  const auto moved_on = [&] {
    const std::size_t now_queued = unread_by_peer(fd);
    const bool moved = now_queued < queued;
    queued = now_queued;
    if (moved) progress = Clock::now();
    return moved;
  };
  const auto limit = [&] { return take_up >= deadline - progress ? deadline : progress + take_up; };
  for (const std::string_view part : {head, text}) {
    std::size_t at = 0;
    while (at < part.size()) {
      const ssize_t sent = ::send(fd, part.data() + at, part.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        at += static_cast<std::size_t>(sent);
        progress = Clock::now();
      } else if (sent < 0 && errno == EINTR) {
        continue;
      } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!wait_ready(fd, POLLOUT, limit()) && !moved_on() && Clock::now() >= limit())
          return Clock::now() >= deadline ? Io::Late : Io::Stalled;
      } else {
        return Io::Closed;
      }
    }
  }
  // All sent: wait, checking now and then, until the peer has read it all or starts its reply.
  auto pause = std::chrono::microseconds(250);
  for (;;) {
    moved_on();
    if (queued == 0) return Io::Done;
    const Clock::time_point until = std::min(limit(), Clock::now() + pause);
    pollfd entry{fd, POLLIN | POLLRDHUP, 0};
    const int ready = ::poll(&entry, 1, poll_timeout(until));
    if (ready > 0) return bytes_waiting(fd) ? Io::Done : Io::Closed;  // a reply begins, or the peer is gone
    if (ready < 0 && errno != EINTR) return Io::Closed;
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
    if (Clock::now() >= limit() && !moved_on() && queued != 0)
      return Clock::now() >= deadline ? Io::Late : Io::Stalled;
  }
}

Reply read_reply(int fd, std::uint64_t id, const ScriptLimits& limits, Clock::time_point deadline) {
  const auto state = [](Io io) { return io == Io::Late ? Reply::State::Late : Reply::State::Closed; };
  Reply reply;
  const auto malformed = [&](const char* why) {
    reply.state = Reply::State::Malformed;
    reply.why = why;
    reply.body.clear();
    return std::move(reply);
  };
  char head[kHeaderBytes];
  if (const Io io = read_exact(fd, head, sizeof head, deadline); io != Io::Done) {
    reply.state = state(io);
    return reply;
  }
  const Header header = decode_header(head);
  if (header.magic != kReplyMagic) return malformed("sent a malformed reply");
  if (header.id != id) return malformed("sent a reply to another request");
  const bool bodiless =
      header.kind == static_cast<std::uint32_t>(ReplyKind::OutOfMemory) || header.kind == static_cast<std::uint32_t>(ReplyKind::NoThread);
  if (header.kind != static_cast<std::uint32_t>(ReplyKind::Result) && !bodiless)
    return malformed("sent a malformed reply");
  if (header.length > reply_bound(limits) || (bodiless && header.length != 0))
    return malformed("sent a malformed reply");
  reply.kind = header.kind;
  reply.body.resize(header.length);
  const Io io = read_exact(fd, reply.body.data(), reply.body.size(), deadline);
  reply.state = io == Io::Done ? Reply::State::Done : state(io);
  if (reply.state == Reply::State::Done && bytes_waiting(fd)) return malformed("sent more than one reply");
  return reply;
}

}  // namespace quillmar::program::javascript::worker
