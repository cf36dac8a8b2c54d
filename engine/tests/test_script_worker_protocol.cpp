// The frames between the program compiler and its JavaScript workers, and the host's checks of what a
// worker (a process that ran untrusted code) hands back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "javascript/worker_protocol.hpp"
#include "program_document.hpp"

namespace quillmar::program::javascript::worker {
namespace {

// The id every request and reply in these tests carries. read_reply is given this id, so a reply
// encoded with kRequestId - 1 counts as a reply to another request.
constexpr std::uint64_t kRequestId = 41;

// These limits are small enough for the tests to cross them. The 5000-character documents exceed
// output_bytes of 4096, and 40,000 site names exceed what 1 MiB of memory allows. The deadline is
// read from the clock at each call, so every call gets a fresh second.
ScriptLimits limits_for_test() {
  ScriptLimits limits;
  limits.memory_bytes = 1 << 20;
  limits.stack_bytes = 1 << 16;
  limits.operations = 1000;
  limits.time_ms = 1000;
  limits.output_bytes = 4096;
  limits.deadline = Clock::now() + std::chrono::seconds(1);
  return limits;
}

// The body of an encoded reply frame.
std::string body_of(const std::string& frame) { return frame.substr(kHeaderBytes); }

// A script of ten lines.
const std::string kText = "program({steps: [output(1)]});\n\n\n\n\n\n\n\n\n";

std::optional<ScriptResult> decode(const std::string& body) {
  return decode_result(body, "t.js", kText, limits_for_test());
}

TEST(ScriptWorkerProtocol, ARequestArrivesAsItWasSent) {
  const ScriptLimits limits = limits_for_test();
  // The explicit length of 43 keeps the embedded NUL and the literal's closing NUL in the text.
  // The round trip thus checks that the text travels by its length and not as a C string.
  const std::string text = std::string("program({steps: [output(1)]});\0after a NUL", 43);
  // A frame is the encoded head with the raw text appended. The header's length must count every
  // byte after the header: the rest of the head plus the text.
  const std::string frame = encode_request_head(7, "a.js", text.size(), limits) + text;
  char head[kHeaderBytes];
  frame.copy(head, kHeaderBytes);
  const Header header = decode_header(head);
  ASSERT_EQ(header.magic, kRequestMagic);
  ASSERT_EQ(header.length, frame.size() - kHeaderBytes);
  const auto request = decode_request(frame.substr(kHeaderBytes));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->source_id, "a.js");
  EXPECT_EQ(request->text, text);
  EXPECT_EQ(request->limits.memory_bytes, limits.memory_bytes);
  EXPECT_EQ(request->limits.output_bytes, limits.output_bytes);
  EXPECT_EQ(request->limits.time_ms, limits.time_ms);
  EXPECT_EQ(request->limits.deadline, limits.deadline);  // one clock for both processes
}

TEST(ScriptWorkerProtocol, TruncatedRequestsAreRefused) {
  // The header is cut off so decode_request sees only the body, as it would after read off a
  // socket. The text is empty, so the body ends with the source id.
  const std::string body = encode_request_head(7, "a.js", 0, limits_for_test()).substr(kHeaderBytes);
  EXPECT_FALSE(decode_request(body.substr(0, 20)));
  EXPECT_FALSE(decode_request(body.substr(0, body.size() - 1)));  // the id runs past the end
}

// The document holds a U+2028 line separator and a fractional number, so the round trip covers an
// escaped character and a float as well as plain strings.
TEST(ScriptWorkerProtocol, AResultArrivesAsItWasSent) {
  ScriptResult sent;
  sent.document = json::parse(R"({"name": "p", "steps": [{"op": "output", "value": "\u2028"}], "n": 1.5})");
  sent.sites = json::parse(R"({"$.steps[0]": 3})");
  sent.duplicate_graphs = {"g"};
  sent.program_line = 7;
  const auto got = decode(body_of(encode_result_reply(sent, kRequestId)));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->diagnostics.empty());
  EXPECT_EQ(got->document, sent.document);
  EXPECT_EQ(got->sites, sent.sites);
  EXPECT_EQ(got->duplicate_graphs, sent.duplicate_graphs);
  EXPECT_EQ(got->program_line, 7u);

  ScriptResult failed;
  failed.diagnostics.push_back(Diagnostic{kSeverityError, "JS_ERROR", 2, "t.js", "t.js:3", SourceSpan{3, 0},
                                          "uncaught TypeError: x", json(), {}});
  const auto got_failure = decode(body_of(encode_result_reply(failed, kRequestId)));
  ASSERT_TRUE(got_failure && got_failure->diagnostics.size() == 1);
  EXPECT_EQ(got_failure->diagnostics[0].code, "JS_ERROR");
  EXPECT_EQ(got_failure->diagnostics[0].span->line, 3u);
}

TEST(ScriptWorkerProtocol, RepliesOfAnotherShapeAreRefused) {
  // Makes 100,000 brackets each way. The last case joins the first 1500 openers to the last 1500
  // closers, an array nested 1500 deep.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Each body must decode to nothing. The cases are: text that is not JSON, an array instead of an
  // object, a missing program_line, members of the wrong JSON type, a program_line below zero or
  // at 2^32, an error diagnostic without its fields, and the deeply nested document.
  for (const std::string body : {
           std::string("not json"),
           std::string("[]"),
           std::string(R"({"diagnostics": [], "document": {}, "sites": {}, "duplicate_graphs": []})"),
           std::string(R"({"diagnostics": {}, "document": {}, "sites": {}, "duplicate_graphs": [], "program_line": 1})"),
           std::string(R"({"diagnostics": [], "document": {}, "sites": {}, "duplicate_graphs": [1], "program_line": 1})"),
           std::string(R"({"diagnostics": [], "document": {}, "sites": [], "duplicate_graphs": [], "program_line": 1})"),
           std::string(R"({"diagnostics": [], "document": {}, "sites": {}, "duplicate_graphs": [], "program_line": -1})"),
           std::string(R"({"diagnostics": [], "document": {}, "sites": {}, "duplicate_graphs": [],
                           "program_line": 4294967296})"),
           std::string(R"({"diagnostics": [{"code": "JS_ERROR"}], "document": null, "sites": {},
                           "duplicate_graphs": [], "program_line": 0})"),
           R"({"diagnostics": [], "document": )" + deep.substr(0, 1500) + deep.substr(deep.size() - 1500) +
               R"(, "sites": {}, "duplicate_graphs": [], "program_line": 0})",
       }) {
    // Only the first 120 characters go into a failure message, so the deep case does not flood the
    // output.
    EXPECT_FALSE(decode(body)) << body.substr(0, 120);
  }
}

// The reply of a result around `diagnostics` (JSON text) and `sites`, in the order a worker writes it.
std::string result_body(const std::string& diagnostics, const std::string& sites = "{}", int program_line = 0,
                        const std::string& document = "null") {
  // Members are always written in this order: diagnostics, document, sites, duplicate_graphs,
  // program_line. A reply with the document first is refused later in this file, so keeping this
  // order is what lets these bodies pass the shape check.
  return R"({"diagnostics": )" + diagnostics + R"(, "document": )" + document + R"(, "sites": )" + sites +
         R"(, "duplicate_graphs": [], "program_line": )" + std::to_string(program_line) + "}";
}

// Builds one diagnostic as JSON text. span and related are spliced in unquoted, so a case can pass
// null, an object or an array. message is spliced inside quotes, so "\\n" in the C++ source
// arrives as the JSON escape \n. The defaults make an error of phase 2 from t.js with no related
// locations.
std::string diagnostic_text(const std::string& code, const std::string& location, const std::string& span,
                            const std::string& message, const std::string& related = "[]",
                            const std::string& severity = "error", int phase = 2, const std::string& source = "t.js") {
  return R"({"severity": ")" + severity + R"(", "code": ")" + code + R"(", "phase": )" + std::to_string(phase) +
         R"(, "source_id": ")" + source + R"(", "location": ")" + location + R"(", "span": )" + span +
         R"(, "message": ")" + message + R"(", "witness": null, "related": )" + related + "}";
}

// What a worker says of the script is what the script phase says: a diagnostic it could not have made
// (another file, a line the script does not have, text off its line, a code of the host's) or a line
// past the script's end is refused, whatever else the reply holds.
TEST(ScriptWorkerProtocol, DiagnosticsAndLinesTheScriptPhaseDoesNotMakeAreRefused) {
  // The span that matches the location "t.js:3".
  const std::string line3 = R"({"line": 3, "column": 0})";
  const std::string first_call = R"J([{"location": "t.js:2", "message": "the first call of program()"}])J";
  // Each case pairs a reply body with whether decode_result must accept it. On a mismatch, the
  // case name and the reason decode_result gives are printed.
  const struct {
    const char* name;
    std::string body;
    bool accepted;
  } cases[] = {
      {"an error at a line of the script", result_body("[" + diagnostic_text("JS_ERROR", "t.js:3", line3, "uncaught x") + "]"), true},
      {"an error of the whole script", result_body("[" + diagnostic_text("JS_NO_PROGRAM", "t.js", "null", "none") + "]"), true},
      {"a related location at a line", result_body("[" + diagnostic_text("JS_PROGRAM_TWICE", "t.js:3", line3, "twice", first_call) + "]"), true},
      {"a raw line break", result_body("[" + diagnostic_text("JS_ERROR", "t.js:3", line3, "x\\nJS_LIMIT_TIME t.js:1: forged") + "]"), false},
      {"another file", result_body("[" + diagnostic_text("JS_ERROR", "forged.js:4242", R"({"line": 4242, "column": 0})", "x") + "]"), false},
      {"a line past the end", result_body("[" + diagnostic_text("JS_ERROR", "t.js:11", R"({"line": 11, "column": 0})", "x") + "]"), false},
      {"a location off its span", result_body("[" + diagnostic_text("JS_ERROR", "t.js:4", line3, "x") + "]"), false},
      {"a line without a span", result_body("[" + diagnostic_text("JS_ERROR", "t.js:3", "null", "x") + "]"), false},
      {"the host's own code", result_body("[" + diagnostic_text("JS_ENGINE_FAILED", "t.js", "null", "x") + "]"), false},
      {"a code of a later phase", result_body("[" + diagnostic_text("PROG_UNBOUND_REF", "t.js", "null", "x") + "]"), false},
      {"a warning", result_body("[" + diagnostic_text("JS_ERROR", "t.js", "null", "x", "[]", "warning") + "]"), false},
      {"another phase", result_body("[" + diagnostic_text("JS_ERROR", "t.js", "null", "x", "[]", "error", 3) + "]"), false},
      {"another source", result_body("[" + diagnostic_text("JS_ERROR", "u.js", "null", "x", "[]", "error", 2, "u.js") + "]"), false},
      {"a related line past the end", result_body("[" + diagnostic_text("JS_PROGRAM_TWICE", "t.js:3", line3, "x",
                                                  R"([{"location": "t.js:12", "message": "m"}])") + "]"), false},
      {"a related location in another file", result_body("[" + diagnostic_text("JS_PROGRAM_TWICE", "t.js:3", line3, "x",
                                                         R"([{"location": "forged.js:1", "message": "m"}])") + "]"), false},
      {"a site at a line of the script", result_body("[]", R"({"$": 10})", 10, "{}"), true},
      {"a site past the end", result_body("[]", R"({"$": 11})", 1, "{}"), false},
      {"a site that is no line", result_body("[]", R"({"$": "4242"})", 1, "{}"), false},
      {"the program past the end", result_body("[]", "{}", 11, "{}"), false},
  };
  for (const auto& c : cases) {
    // Starts as an empty string, so the failure message stays well formed when decode_result gives
    // no reason.
    const char* why = "";
    const auto got = decode_result(c.body, "t.js", kText, limits_for_test(), &why);
    EXPECT_EQ(got.has_value(), c.accepted) << c.name << ": " << why;
    // An accepted diagnostic must still name the script's own source id.
    if (got && !got->diagnostics.empty()) EXPECT_EQ(got->diagnostics[0].source_id, "t.js") << c.name;
  }
}

// The shape and the sizes of a reply are checked in one pass over its text before anything is built:
// names past what the script's memory holds, members out of order or added, a document past the output
// limit (reported as the sandbox reports it).
TEST(ScriptWorkerProtocol, ARepliesShapeIsCheckedBeforeItIsParsed) {
  const ScriptLimits limits = limits_for_test();  // 1 MiB of memory: at most 32,769 names
  std::string many_sites = "{";
  // Adds names "k0" to "k39999", each mapped to 0. Only the first name has no leading comma, so
  // the text stays valid JSON and can be refused only for its size.
  for (int i = 0; i < 40000; ++i) many_sites += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  many_sites += "}";
  const char* why = "";
  EXPECT_FALSE(decode_result(result_body("[]", many_sites, 0, "{}"), "t.js", kText, limits, &why));
  // The exact reason is compared, so a change to its wording must also change this test.
  EXPECT_STREQ(why, "sent a reply larger or of another shape than a result");
  for (const std::string& body : {
           std::string(R"({"document": null, "diagnostics": [], "sites": {}, "duplicate_graphs": [], "program_line": 0})"),
           std::string(R"({"diagnostics": [], "document": null, "sites": {}, "duplicate_graphs": [], "program_line": 0, "x": 1})"),
           std::string(R"({"diagn\u006fstics": [], "document": null, "sites": {}, "duplicate_graphs": [], "program_line": 0})"),
           result_body("[{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{}]"),  // 17 diagnostics
           result_body("[]") + " x",
       })
    EXPECT_FALSE(decode_result(body, "t.js", kText, limits)) << body;
  // A 5000-character document passes the shape check but exceeds output_bytes of 4096. It is not
  // refused: it decodes to a result that carries one JS_OUTPUT_TOO_LARGE diagnostic.
  const auto too_large = decode_result(result_body("[]", "{}", 0, "\"" + std::string(5000, 'x') + "\""), "t.js", kText, limits);
  ASSERT_TRUE(too_large && too_large->diagnostics.size() == 1);
  EXPECT_EQ(too_large->diagnostics[0].code, "JS_OUTPUT_TOO_LARGE");
}

TEST(ScriptWorkerProtocol, TheHostChecksTheDocumentsNestingAndSizeAgain) {
  json deep = 1;
  // Wraps the number 1 in 257 arrays. encode_result_reply writes it, but the host's decode turns
  // it into a JS_NOT_JSON diagnostic with a null document instead of refusing the whole reply.
  for (int i = 0; i < 257; ++i) deep = json::array({deep});
  ScriptResult too_deep;
  too_deep.document = deep;
  const auto got = decode(body_of(encode_result_reply(too_deep, kRequestId)));
  ASSERT_TRUE(got && got->diagnostics.size() == 1);
  EXPECT_EQ(got->diagnostics[0].code, "JS_NOT_JSON");
  EXPECT_TRUE(got->document.is_null());

  ScriptResult too_large;
  too_large.document = json{{"text", std::string(5000, 'x')}};  // past the 4096 bytes the limits allow
  const auto large = decode(body_of(encode_result_reply(too_large, kRequestId)));
  ASSERT_TRUE(large && large->diagnostics.size() == 1);
  EXPECT_EQ(large->diagnostics[0].code, "JS_OUTPUT_TOO_LARGE");
}

// A connected socket pair with nothing on the far side, used to check how read_exact and write_all
// end on a deadline and on a closed peer.
TEST(ScriptWorkerProtocol, ReadsAndWritesEndAtTheirDeadlineOrWhenThePeerGoes) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  char byte = 0;
  const auto started = Clock::now();
  // No data ever arrives, so the read ends Late. The next check shows it ends only after the full
  // 50 ms.
  EXPECT_EQ(read_exact(ends[0], &byte, 1, started + std::chrono::milliseconds(50)), Io::Late);
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(50));
  // A peer that reads nothing: the writer stops at its deadline once the socket's buffers are full.
  EXPECT_EQ(write_all(ends[0], std::string(64 << 20, 'x'), Clock::now() + std::chrono::milliseconds(50)), Io::Late);
  ::close(ends[1]);
  // Once the far end is closed, a read with no deadline ends Closed instead of blocking forever.
  EXPECT_EQ(read_exact(ends[0], &byte, 1, Clock::time_point::max()), Io::Closed);
  EXPECT_EQ(write_all(ends[0], "x", Clock::time_point::max()), Io::Closed);  // no SIGPIPE
  ::close(ends[0]);
}


// A request is delivered once the peer has read all of it: a peer that reads nothing is Stalled after
// the take-up time (whether the request fits the socket's buffers or not), one that keeps reading is
// waited for however long the whole takes, one that is gone is Closed.
TEST(ScriptWorkerProtocol, ARequestIsDeliveredOnceThePeerHasReadAllOfIt) {
  const auto take_up = std::chrono::milliseconds(100);
  // Sixty seconds away, so in this test only the take-up time, the peer's reading or the peer's
  // close can end a delivery.
  const auto far = Clock::now() + std::chrono::seconds(60);
  // One small request and one of 8 MiB, so both cases named in the comment above are run.
  for (const std::size_t size : {std::size_t{100}, std::size_t{8} << 20}) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const auto started = Clock::now();
    // Nothing reads ends[1], so the delivery must end Stalled after at least take_up and long
    // before far.
    EXPECT_EQ(deliver_request(ends[0], "head", std::string(size, 'x'), far, take_up), Io::Stalled) << size;
    EXPECT_GE(Clock::now() - started, take_up);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(30));
    ::close(ends[1]);
    // With the peer closed, even a small request ends Closed.
    EXPECT_EQ(deliver_request(ends[0], "head", "text", far, take_up), Io::Closed);
    ::close(ends[0]);
  }
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  const std::string request(4u << 20, 'x');
  // At 64 KiB per read, the 4 MiB request takes at least 64 reads, about 1.28 s. That is far
  // beyond the 100 ms take-up time.
  std::thread reader([&] {  // 64 KiB every 20 ms: the whole takes far longer than the take-up time
    std::vector<char> chunk(64 << 10);
    std::size_t got = 0;
    // The reader expects the request plus 4 bytes for "head". It stops early if recv reports end
    // of stream or an error.
    while (got < request.size() + 4) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const ssize_t n = ::recv(ends[1], chunk.data(), chunk.size(), 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  });
  const auto started = Clock::now();
  EXPECT_EQ(deliver_request(ends[0], "head", request, far, take_up), Io::Done);
  // More than twice take_up passes before Done. This shows a peer that keeps reading is not cut
  // off after one take-up window.
  EXPECT_GT(Clock::now() - started, 2 * take_up);
  reader.join();
  // A peer that goes without reading what it was sent: Closed, not a reply.
  {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // Closes the peer after 50 ms without reading anything. The take-up time of 30 s means only
    // the close can end the delivery.
    std::thread leaver([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ::close(pair[1]);
    });
    EXPECT_EQ(deliver_request(pair[0], "head", "text", far, std::chrono::seconds(30)), Io::Closed);
    leaver.join();
    ::close(pair[0]);
  }
  // A peer past the deadline: Late, not Stalled.
  EXPECT_EQ(deliver_request(ends[0], "head", "text", Clock::now() + std::chrono::milliseconds(50),
                            std::chrono::seconds(30)),
            Io::Late);
  // Closes both ends of the pair that the Late case reused.
  for (int fd : ends) ::close(fd);
}

// ---- a reply as the host reads it off the socket ---------------------------------------------------

struct SocketPair {
  // -1 marks an end that is already closed, so the destructor skips it.
  int host = -1;
  int peer = -1;
  SocketPair() {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    host = ends[0];
    peer = ends[1];
  }
  ~SocketPair() {
    for (int fd : {host, peer})
      if (fd >= 0) ::close(fd);
  }
  // Has no deadline. A failed ASSERT here only returns from send, but it still fails the test.
  void send(const std::string& bytes) { ASSERT_EQ(write_all(peer, bytes, Clock::time_point::max()), Io::Done); }
  void close_peer() {
    ::close(peer);
    // Reset so the destructor does not close the descriptor a second time.
    peer = -1;
  }
};

// Reads one reply meant for kRequestId, with the test limits and a deadline `wait` from now.
Reply read_within(int fd, std::chrono::milliseconds wait) {
  return read_reply(fd, kRequestId, limits_for_test(), Clock::now() + wait);
}

TEST(ScriptWorkerProtocol, AWholeReplyIsRead) {
  SocketPair pair;
  ScriptResult sent;
  sent.document = json{{"n", 1}};
  pair.send(encode_result_reply(sent, kRequestId));
  const Reply reply = read_within(pair.host, std::chrono::seconds(30));
  ASSERT_EQ(reply.state, Reply::State::Done);
  EXPECT_EQ(reply.kind, static_cast<std::uint32_t>(ReplyKind::Result));
  // The body handed back is the whole frame minus its header.
  EXPECT_EQ(reply.body, body_of(encode_result_reply(sent, kRequestId)));
}

// One reply per request, to that request: anything else is the worker's fault, said as such.
TEST(ScriptWorkerProtocol, RepliesToAnotherRequestOrMoreThanOneAreRefused) {
  // A valid reply to the right request. It is sent twice, or followed by a stray byte, in the
  // cases below.
  const std::string reply = encode_result_reply(ScriptResult(), kRequestId);
  const struct {
    std::string bytes;
    std::string why;
  } cases[] = {
      {encode_result_reply(ScriptResult(), kRequestId - 1), "sent a reply to another request"},
      {reply + reply, "sent more than one reply"},
      {reply + "x", "sent more than one reply"},
      {encode_header({kReplyMagic, 9, 0, kRequestId}), "sent a malformed reply"},  // no such kind
      {encode_header({kReplyMagic, static_cast<std::uint32_t>(ReplyKind::NoThread), 2, kRequestId}) + "{}",
       "sent a malformed reply"},  // a kind without a body, with one
  };
  // Each case gets a fresh pair whose peer stays open. It must end Malformed, with exactly the
  // reason given.
  for (const auto& c : cases) {
    SocketPair pair;
    pair.send(c.bytes);
    const Reply got = read_within(pair.host, std::chrono::seconds(30));
    EXPECT_EQ(got.state, Reply::State::Malformed) << c.why;
    EXPECT_EQ(std::string(got.why), c.why);
  }
  SocketPair pair;
  // An OutOfMemory reply, built by encode_reply with no body, is read as Done.
  pair.send(encode_reply(ReplyKind::OutOfMemory, kRequestId));
  EXPECT_EQ(read_within(pair.host, std::chrono::seconds(30)).state, Reply::State::Done);
}

TEST(ScriptWorkerProtocol, TruncatedRepliesAreTheWorkersEnd) {
  const std::string frame = encode_result_reply(ScriptResult(), kRequestId);
  // The cuts are: nothing sent, inside the header, one byte short of it, the header alone, and one
  // byte short of the whole frame. With the peer closed, each must end Closed rather than
  // Malformed or Late.
  for (const std::size_t cut : {std::size_t{0}, std::size_t{7}, kHeaderBytes - 1, kHeaderBytes, frame.size() - 1}) {
    SocketPair pair;
    pair.send(frame.substr(0, cut));
    pair.close_peer();
    EXPECT_EQ(read_within(pair.host, std::chrono::seconds(30)).state, Reply::State::Closed) << cut;
  }
}

TEST(ScriptWorkerProtocol, OversizeOrForeignHeadersAreRefusedBeforeTheirBody) {
  // The largest reply length the host accepts for these limits.
  const std::uint64_t bound = reply_bound(limits_for_test());
  // The headers are: one byte past the bound, the largest 64-bit length, a request's magic, and a
  // zero magic. Each is refused from its header alone.
  for (const Header header : {Header{kReplyMagic, 1, bound + 1, kRequestId}, Header{kReplyMagic, 1, ~std::uint64_t{0}, kRequestId},
                              Header{kRequestMagic, 1, 2, kRequestId}, Header{0, 1, 2, kRequestId}}) {
    SocketPair pair;
    pair.send(encode_header(header) + "{}");
    const Reply reply = read_within(pair.host, std::chrono::seconds(30));
    EXPECT_EQ(reply.state, Reply::State::Malformed) << header.magic << " " << header.length;
    EXPECT_TRUE(reply.body.empty());  // nothing allocated for what the header announced
  }
  SocketPair pair;  // at the bound exactly, the body is read
  pair.send(encode_header({kReplyMagic, 1, bound, kRequestId}));
  pair.close_peer();
  // A length exactly at the bound is accepted and its body awaited. The peer closing before
  // sending any body makes the read end Closed.
  EXPECT_EQ(read_within(pair.host, std::chrono::seconds(30)).state, Reply::State::Closed);
}

TEST(ScriptWorkerProtocol, TheDeadlineEndsTheReadInTheMiddleOfAReply) {
  const std::string frame = encode_result_reply(ScriptResult(), kRequestId);
  // The cuts are: nothing sent, part of the header, and the header plus 3 bytes of body.
  for (const std::size_t cut : {std::size_t{0}, std::size_t{5}, kHeaderBytes + 3}) {
    SocketPair pair;
    pair.send(frame.substr(0, cut));  // the peer stalls there, its socket open
    const auto started = Clock::now();
    // The read must end Late, and not before its 50 ms have passed.
    EXPECT_EQ(read_within(pair.host, std::chrono::milliseconds(50)).state, Reply::State::Late) << cut;
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(50));
  }
}

TEST(ScriptWorkerProtocol, AWorkerThatDiesInTheMiddleOfAFrameIsSeenToEnd) {
  SocketPair pair;
  const std::string frame = encode_result_reply(ScriptResult(), kRequestId);
  // The child sends half a frame and then dies by SIGKILL, so none of its own cleanup runs.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pair.host);
    const std::string half = frame.substr(0, frame.size() / 2);
    // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE. A short send exits with 1, which the
    // later WTERMSIG check catches.
    if (::send(pair.peer, half.data(), half.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(half.size())) _exit(1);
    ::raise(SIGKILL);
  }
  // The parent closes its copy of the peer end. Once the child dies, no copy of the peer end is
  // left open, and the host's read sees end of stream.
  pair.close_peer();
  EXPECT_EQ(read_within(pair.host, std::chrono::seconds(60)).state, Reply::State::Closed);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Checks that the child really died by SIGKILL and did not take the early exit.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(ScriptWorkerProtocol, RepliesNestedPastTheParseLimitAreRefused) {
  const auto nested = [](int levels) {
    return R"({"diagnostics": [], "document": )" + std::string(levels, '[') + std::string(levels, ']') +
           R"(, "sites": {}, "duplicate_graphs": [], "program_line": 0})";
  };
  // One level under the depth limit must decode with no diagnostics. Four levels over it must be
  // refused outright.
  const auto within = decode(nested(detail::kMaxScriptDocumentDepth - 1));
  ASSERT_TRUE(within);
  EXPECT_TRUE(within->diagnostics.empty());
  EXPECT_FALSE(decode(nested(detail::kMaxScriptDocumentDepth + 4)));
}

// ---- the worker executable's side ------------------------------------------------------------------

// The worker executable on one end of a socket pair, as the host starts it.
struct WorkerProcess {
  pid_t pid = -1;
  int fd = -1;

  // `address_space`: the worker's hard limit of address space (0: the test's own).
  explicit WorkerProcess(rlim_t address_space = 0) {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    pid = ::fork();
    if (pid == 0) {
      // The limit is set in the child before execv, and resource limits carry across exec into the
      // worker.
      if (address_space != 0) {
        const rlimit limit{address_space, address_space};
        ::setrlimit(RLIMIT_AS, &limit);
      }
      ::dup2(ends[1], STDIN_FILENO);  // dup2 clears close-on-exec
      // A writable array, because execv takes non-const char pointers.
      char serve[] = "--serve";
      char* argv[] = {const_cast<char*>(QUILLMAR_JS_WORKER_PATH), serve, nullptr};
      ::execv(argv[0], argv);
      // Reached only if execv fails. _exit keeps the child from running the test process's exit
      // handlers.
      _exit(127);
    }
    ::close(ends[1]);
    // The parent closes ends[1], so only the worker holds that end and a worker exit shows up as
    // end of stream on fd.
    fd = ends[0];
  }
  ~WorkerProcess() {
    if (fd >= 0) ::close(fd);
    // Kills and reaps a worker still running when the test ends. A pid of -1 means it was already
    // reaped.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // Sixty seconds, so the worker's reading pace, not this deadline, decides how the send ends.
  void send(const std::string& bytes) { ASSERT_EQ(write_all(fd, bytes, Clock::now() + std::chrono::seconds(60)), Io::Done); }

  // The worker's exit status once the host has closed its end and the worker has ended.
  int exit_status() {
    ::close(fd);
    // Set to -1 so the destructor does not close fd again.
    fd = -1;
    return ended_by_itself();
  }

  // Waits (without closing the host's end) until the worker has ended.
  int ended_by_itself() {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    // Cleared so the destructor does not signal a pid that has already been reaped.
    pid = -1;
    // Normal exits give their code. A death by signal gives 128 plus the signal number, the way a
    // shell reports it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

// Raises the limits so the real worker has room to run the script: 60 s of time, 32 MiB of memory
// and a million operations.
std::string request_for(const std::string& text) {
  ScriptLimits limits = limits_for_test();
  limits.deadline = Clock::now() + std::chrono::seconds(60);
  limits.time_ms = 60000;
  limits.memory_bytes = 32u << 20;
  limits.operations = 1000000;
  return encode_request_head(kRequestId, "w.js", text.size(), limits) + text;
}

TEST(ScriptWorkerProcess, AnswersRequestsOneAfterAnotherAndEndsWhenTheHostCloses) {
  WorkerProcess worker;
  // Both requests go to one worker under the same id. Each reply's first step must carry that
  // round's value of i.
  for (int i = 0; i < 2; ++i) {
    worker.send(request_for("program({steps: [output(" + std::to_string(i) + ")]});"));
    const Reply reply = read_reply(worker.fd, kRequestId, limits_for_test(), Clock::now() + std::chrono::seconds(60));
    ASSERT_EQ(reply.state, Reply::State::Done);
    const auto result = decode_result(reply.body, "w.js", "program", limits_for_test());
    ASSERT_TRUE(result && result->diagnostics.empty());
    EXPECT_EQ(result->document["steps"][0]["value"], i);
  }
  EXPECT_EQ(worker.exit_status(), 0);
}

TEST(ScriptWorkerProcess, AWorkerThatCannotStartTheScriptsThreadSaysSo) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer reserves more address space than the limit leaves";
#endif
  WorkerProcess worker(15u << 20);  // enough to start and read a request, not for the script's 8 MiB stack
  worker.send(request_for("program({steps: [output(1)]});"));
  const Reply reply = read_reply(worker.fd, kRequestId, limits_for_test(), Clock::now() + std::chrono::seconds(60));
  ASSERT_EQ(reply.state, Reply::State::Done);
  // The worker replies with the NoThread kind instead of a result, and still exits 0 when the host
  // closes.
  EXPECT_EQ(reply.kind, static_cast<std::uint32_t>(ReplyKind::NoThread));
  EXPECT_EQ(worker.exit_status(), 0);
}

TEST(ScriptWorkerProcess, EndsWhenTheHostClosesInTheMiddleOfARequest) {
  const std::string request = request_for("program({steps: [output(1)]});");
  for (const std::size_t cut : {std::size_t{5}, kHeaderBytes, request.size() - 1}) {
    WorkerProcess worker;
    worker.send(request.substr(0, cut));
    EXPECT_EQ(worker.exit_status(), 0) << cut;  // kHostGone, no reply attempted
  }
}

TEST(ScriptWorkerProcess, RefusesMalformedRequestsWithoutReadingOrRunningThem) {
  const std::string valid = request_for("program({steps: [output(1)]});");
  // A request header announcing 8 bytes, followed by 8 zero bytes. That body is shorter than the
  // 20 bytes already shown to be too short for a request.
  std::string short_body = encode_header({kRequestMagic, 1, 8}) + std::string(8, '\0');
  std::string long_id = valid;
  const std::uint64_t huge_id = ~std::uint64_t{0};
  // Overwrites 8 bytes at offset 48 of the body with all ones, so the announced source id runs
  // past the body.
  std::memcpy(long_id.data() + kHeaderBytes + 48, &huge_id, 8);  // the source id's length
  for (const std::string& request : {
           encode_header({kRequestMagic, 1, (std::uint64_t{1} << 30) + 1}),  // past what a request may take
           encode_header({kRequestMagic, 1, ~std::uint64_t{0}}),
           encode_header({kReplyMagic, 1, 0}),
           short_body,
           long_id,
       }) {
    WorkerProcess worker;
    worker.send(request);
    // ended_by_itself waits without closing fd. An exit status of 2 therefore means the worker
    // ended on its own.
    EXPECT_EQ(worker.ended_by_itself(), 2);  // before the host closes its end
  }
}

}  // namespace
}  // namespace quillmar::program::javascript::worker
