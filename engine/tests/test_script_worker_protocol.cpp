// The frames between the program compiler and its JavaScript workers, and the host's checks of what a
// worker (a process that ran untrusted code) hands back.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "javascript/worker_protocol.hpp"
#include "program_document.hpp"

namespace quillmar::program::javascript::worker {
namespace {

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

std::optional<ScriptResult> decode(const std::string& body) { return decode_result(body, "t.js", limits_for_test()); }

TEST(ScriptWorkerProtocol, ARequestArrivesAsItWasSent) {
  const ScriptLimits limits = limits_for_test();
  const std::string text = std::string("program({steps: [output(1)]});\0after a NUL", 43);
  const std::string frame = encode_request_head("a.js", text.size(), limits) + text;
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
  const std::string body = encode_request_head("a.js", 0, limits_for_test()).substr(kHeaderBytes);
  EXPECT_FALSE(decode_request(body.substr(0, 20)));
  EXPECT_FALSE(decode_request(body.substr(0, body.size() - 1)));  // the id runs past the end
}

TEST(ScriptWorkerProtocol, AResultArrivesAsItWasSent) {
  ScriptResult sent;
  sent.document = json::parse(R"({"name": "p", "steps": [{"op": "output", "value": "\u2028"}], "n": 1.5})");
  sent.sites = json::parse(R"({"$.steps[0]": 3})");
  sent.duplicate_graphs = {"g"};
  sent.program_line = 7;
  const auto got = decode(body_of(encode_result_reply(sent)));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->diagnostics.empty());
  EXPECT_EQ(got->document, sent.document);
  EXPECT_EQ(got->sites, sent.sites);
  EXPECT_EQ(got->duplicate_graphs, sent.duplicate_graphs);
  EXPECT_EQ(got->program_line, 7u);

  ScriptResult failed;
  failed.diagnostics.push_back(Diagnostic{kSeverityError, "JS_ERROR", 2, "t.js", "t.js:3", SourceSpan{3, 0},
                                          "uncaught TypeError: x", json(), {}});
  const auto got_failure = decode(body_of(encode_result_reply(failed)));
  ASSERT_TRUE(got_failure && got_failure->diagnostics.size() == 1);
  EXPECT_EQ(got_failure->diagnostics[0].code, "JS_ERROR");
  EXPECT_EQ(got_failure->diagnostics[0].span->line, 3u);
}

TEST(ScriptWorkerProtocol, RepliesOfAnotherShapeAreRefused) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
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
           R"({"diagnostics": [], "sites": {}, "duplicate_graphs": [], "program_line": 0, "document": )" + deep + "}",
       }) {
    EXPECT_FALSE(decode(body)) << body.substr(0, 120);
  }
}

TEST(ScriptWorkerProtocol, TheHostChecksTheDocumentsNestingAndSizeAgain) {
  json deep = 1;
  for (int i = 0; i < 257; ++i) deep = json::array({deep});
  ScriptResult too_deep;
  too_deep.document = deep;
  const auto got = decode(body_of(encode_result_reply(too_deep)));
  ASSERT_TRUE(got && got->diagnostics.size() == 1);
  EXPECT_EQ(got->diagnostics[0].code, "JS_NOT_JSON");
  EXPECT_TRUE(got->document.is_null());

  ScriptResult too_large;
  too_large.document = json{{"text", std::string(5000, 'x')}};  // past the 4096 bytes the limits allow
  const auto large = decode(body_of(encode_result_reply(too_large)));
  ASSERT_TRUE(large && large->diagnostics.size() == 1);
  EXPECT_EQ(large->diagnostics[0].code, "JS_OUTPUT_TOO_LARGE");
}

TEST(ScriptWorkerProtocol, ReadsAndWritesEndAtTheirDeadlineOrWhenThePeerGoes) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  char byte = 0;
  const auto started = Clock::now();
  EXPECT_EQ(read_exact(ends[0], &byte, 1, started + std::chrono::milliseconds(50)), Io::Late);
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(50));
  // A peer that reads nothing: the writer stops at its deadline once the socket's buffers are full.
  EXPECT_EQ(write_all(ends[0], std::string(64 << 20, 'x'), Clock::now() + std::chrono::milliseconds(50)), Io::Late);
  ::close(ends[1]);
  EXPECT_EQ(read_exact(ends[0], &byte, 1, Clock::time_point::max()), Io::Closed);
  EXPECT_EQ(write_all(ends[0], "x", Clock::time_point::max()), Io::Closed);  // no SIGPIPE
  ::close(ends[0]);
}

}  // namespace
}  // namespace quillmar::program::javascript::worker
