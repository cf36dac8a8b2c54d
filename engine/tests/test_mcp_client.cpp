// MCP client: result rendering, stdio faults, tool calls that suspend instead of blocking, and tool
// calls that end when their run stops.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "quillmar_core/cancel_token.hpp"
#include "quillmar_core/errors.hpp"
#include "quillmar_mcp/client.hpp"
#include "quillmar_mcp/tool.hpp"

using quillmar::json;
using namespace quillmar::mcp;
using namespace std::chrono_literals;

TEST(McpRecords, RenderCallToolResult) {
  CallToolResult mixed = parse_call_tool_result(json::parse(R"({"content": [
      {"type": "text", "text": "line one"},
      {"type": "image", "data": "AAAA", "mimeType": "image/png"},
      {"type": "text", "text": "line two"}]})"));
  EXPECT_EQ(render_call_tool_result(mixed),
            "line one\n{\"type\":\"image\",\"data\":\"AAAA\",\"mimeType\":\"image/png\"}\nline two");

  CallToolResult structured = parse_call_tool_result(json::parse(R"({"structuredContent": {"sum": 3}})"));
  EXPECT_EQ(render_call_tool_result(structured), "{\"sum\":3}");
  EXPECT_EQ(structured.content, json::array());
  EXPECT_EQ(structured.meta, json::object());

  EXPECT_THROW(parse_call_tool_result(json::parse(R"({"content": "text"})")), MCPError);
  EXPECT_THROW(parse_list_tools_page(json::parse(R"({"tools": [{"description": "no name"}]})")), MCPError);
}

namespace {

std::string failure_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const MCPError& error) {
    return error.what();
  }
  return "(no MCPError)";
}

}  // namespace

TEST(McpStdio, StalledReplyTimesOut) {
  MCPClientConfig config;
  config.request_timeout = 300ms;
  MCPClient client(std::vector<std::string>{"sh", "-c", "cat > /dev/null"}, config);
  EXPECT_NE(failure_of([&] { client.initialize(); }).find("initialize: no reply from the MCP server within 300 ms"),
            std::string::npos);
}

TEST(McpStdio, EarlyExitFailsAtOnce) {
  MCPClient client(std::vector<std::string>{"sh", "-c", "read line; exit 3"});  // default 30 s limit
  EXPECT_NE(failure_of([&] { client.initialize(); }).find("exited with status 3"), std::string::npos);
}

TEST(McpStdio, LimitBeyondTheClockRangeStillWaits) {
  // Centuries of nanoseconds overflow the steady clock; such a limit must not expire at once.
  MCPClientConfig config;
  config.request_timeout = std::chrono::hours(24 * 365 * 1000);
  MCPClient client(std::vector<std::string>{"sh", "-c", "read line; exit 3"}, config);
  EXPECT_NE(failure_of([&] { client.initialize(); }).find("exited with status 3"), std::string::npos);
}

namespace {

// A stdio server in sh that sends 20000 `method` requests of its own and never reads its input
// again: before it answers the handshake (`answered` 0), on the request after it (1), or on the
// request after a tools/list it answers with the tool "t" (2).
std::vector<std::string> flooding_server(const std::string& method, int answered) {
  const std::string handshake =
      "echo '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"protocolVersion\":\"2025-06-18\","
      "\"capabilities\":{},\"serverInfo\":{\"name\":\"flood\"}}}'; ";
  const std::string flood =
      "i=0; while [ $i -lt 20000 ]; do echo \"{\\\"jsonrpc\\\":\\\"2.0\\\",\\\"id\\\":$i,\\\"method\\\":\\\"" +
      method + "\\\"}\"; i=$((i+1)); done; ";
  std::string script = "read l; ";
  if (answered == 0) return {"sh", "-c", script + flood + handshake + "exec sleep 60"};
  script += handshake + "read l; read l; ";
  if (answered == 2) {
    script += "echo '{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"tools\":[{\"name\":\"t\"}]}}'; read l; ";
  }
  return {"sh", "-c", script + flood + "exec sleep 60"};
}

}  // namespace

TEST(McpStdio, RequestsFromAServerThatStopsReadingDoNotDelayTheLimit) {
  // The answers fill the server's input pipe; the pending request must still fail at its own limit.
  for (const std::string method : {"ping", "sampling/createMessage"}) {
    MCPClientConfig config;
    config.request_timeout = 300ms;
    MCPClient client(flooding_server(method, 1), config);
    client.initialize();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_NE(failure_of([&] { client.list_tools(); }).find("tools/list: no reply from the MCP server within 300 ms"),
              std::string::npos)
        << method;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << method;
  }
}

TEST(McpStdio, HandshakeWithAServerThatStopsReadingReturns) {
  // notifications/initialized cannot be written before the 30 s limit; the caller must not wait for it.
  MCPClient client(flooding_server("ping", 0));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(client.initialize());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(McpStdio, CallsToAServerThatStopsReadingEndWithTheirRun) {
  // The first call sets off the flood; the second finds the server's input full. Each ends at its
  // run's deadline, long before the client's 30 s limit.
  MCPClient client(flooding_server("ping", 2));
  std::vector<std::unique_ptr<quillmar::Tool>> tools = client.get_tools();
  auto* tool = dynamic_cast<MCPTool*>(tools.at(0).get());
  const json args = json::object();
  for (int call = 0; call < 2; ++call) {
    if (call == 1) std::this_thread::sleep_for(500ms);
    quillmar::ToolExecutionContext context;
    context.cancel_token = std::make_shared<quillmar::graph::CancelToken>();
    const auto started = std::chrono::steady_clock::now();
    context.deadline = started + 300ms;
    asio::io_context io;
    auto result = asio::co_spawn(io, tool->execute_async(args, context), asio::use_future);
    io.run();
    EXPECT_THROW(result.get(), quillmar::graph::CancelledError) << call;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 300ms + 2s) << call;
  }
}

TEST(McpStdio, ChildIgnoringEndOfInputAndTermIsKilled) {
  // Destruction must not hang on a server that ignores both requests to stop.
  auto client = std::make_unique<MCPClient>(std::vector<std::string>{"sh", "-c", "trap '' TERM; exec sleep 60"});
  client.reset();
  SUCCEED();
}

namespace {

// Two rendezvous calls awaited together on one thread: each answers "overlapped" only when the other
// is in progress at the same time, which a blocking call on the only thread can never allow.
void expect_async_overlap(MCPClient& client, const std::string& group) {
  // Two tool objects of the same server tool, as two graph nodes would hold them.
  std::vector<std::unique_ptr<quillmar::Tool>> first = client.get_tools();
  std::vector<std::unique_ptr<quillmar::Tool>> second = client.get_tools();
  std::vector<MCPTool*> rendezvous;
  for (auto* tools : {&first, &second}) {
    for (auto& tool : *tools) {
      if (tool->get_name() == "rendezvous") rendezvous.push_back(dynamic_cast<MCPTool*>(tool.get()));
    }
  }
  ASSERT_EQ(rendezvous.size(), 2u);
  ASSERT_NE(rendezvous[0], rendezvous[1]);
  asio::io_context io;
  std::vector<std::string> answers;
  json args = {{"group", group}, {"parties", 2}};
  for (MCPTool* tool : rendezvous) {
    asio::co_spawn(
        io, [&, tool]() -> asio::awaitable<void> { answers.push_back(co_await tool->execute_async(args)); },
        asio::detached);
  }
  io.run();
  EXPECT_EQ(answers, (std::vector<std::string>{"overlapped", "overlapped"}));
}

}  // namespace

TEST(McpToolAsync, TwoCallsOverlapOnOneThreadOverStdio) {
  // "<python>\n<server script>" of the SDK peer, set by the Python test suite.
  const char* peer = std::getenv("QUILLMAR_TEST_MCP_SERVER");
  if (peer == nullptr) GTEST_SKIP() << "QUILLMAR_TEST_MCP_SERVER is not set";
  std::string command = peer;
  std::size_t split = command.find('\n');
  MCPClient client(std::vector<std::string>{command.substr(0, split), command.substr(split + 1), "stdio"});
  expect_async_overlap(client, "async-stdio");
}

TEST(McpToolAsync, TwoCallsOverlapOnOneThreadOverHttp) {
  const char* url = std::getenv("QUILLMAR_TEST_MCP_URL");
  if (url == nullptr) GTEST_SKIP() << "QUILLMAR_TEST_MCP_URL is not set";
  MCPClient client{std::string(url)};
  expect_async_overlap(client, "async-http");
}

namespace {

// The peer's "stall" tool, called as a run calls tools, with a context that stops 300 ms in by its
// deadline or by its token: the call ends then whatever the client's request_timeout, the server is
// told (the tool notes its cancellation in a file), and the client's next call works.
void expect_calls_to_end_with_their_run(MCPClient& client) {
  std::vector<std::unique_ptr<quillmar::Tool>> tools = client.get_tools();
  MCPTool* stall = nullptr;
  for (auto& tool : tools) {
    if (tool->get_name() == "stall") stall = dynamic_cast<MCPTool*>(tool.get());
  }
  ASSERT_NE(stall, nullptr);
  static int calls = 0;
  for (bool by_deadline : {true, false}) {
    const auto marks = std::filesystem::temp_directory_path() /
                       ("quillmar-mcp-marks-" + std::to_string(::getpid()) + "-" + std::to_string(++calls));
    quillmar::ToolExecutionContext context;
    auto token = std::make_shared<quillmar::graph::CancelToken>();
    context.cancel_token = token;
    const auto started = std::chrono::steady_clock::now();
    std::thread canceller;
    if (by_deadline) {
      context.deadline = started + 300ms;
    } else {
      canceller = std::thread([token] {
        std::this_thread::sleep_for(300ms);
        token->cancel();
      });
    }
    asio::io_context io;
    json args = json::object();
    quillmar::json_append_member(args, "marks", marks.string());
    auto call = asio::co_spawn(io, stall->execute_async(args, context), asio::use_future);
    io.run();
    std::string error;
    try {
      ADD_FAILURE() << "the call returned " << call.get();
    } catch (const quillmar::graph::CancelledError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, std::string(by_deadline ? "deadline exceeded" : "run cancelled") + " (while MCP tool 'stall' ran)");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 300ms + 500ms);
    if (canceller.joinable()) canceller.join();
    bool told = false;
    for (int i = 0; i < 200 && !told; ++i) {
      told = std::filesystem::exists(marks);
      if (!told) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(told) << "the server never saw notifications/cancelled";
    std::filesystem::remove(marks);
  }
  json args = json::object();
  quillmar::json_append_member(args, "text", "again");
  EXPECT_EQ(client.call_tool("echo", args)["content"][0]["text"], "again");
}

const std::chrono::milliseconds kRequestLimits[] = {MCPClientConfig{}.request_timeout, 0ms};

}  // namespace

TEST(McpToolAsync, StdioCallsEndWithTheirRunWhateverTheLimit) {
  const char* peer = std::getenv("QUILLMAR_TEST_MCP_SERVER");
  if (peer == nullptr) GTEST_SKIP() << "QUILLMAR_TEST_MCP_SERVER is not set";
  std::string command = peer;
  std::size_t split = command.find('\n');
  for (auto limit : kRequestLimits) {
    MCPClientConfig config;
    config.request_timeout = limit;
    MCPClient client(std::vector<std::string>{command.substr(0, split), command.substr(split + 1), "stdio"}, config);
    expect_calls_to_end_with_their_run(client);
  }
}

TEST(McpToolAsync, HttpCallsEndWithTheirRunWhateverTheLimit) {
  const char* url = std::getenv("QUILLMAR_TEST_MCP_URL");
  if (url == nullptr) GTEST_SKIP() << "QUILLMAR_TEST_MCP_URL is not set";
  for (auto limit : kRequestLimits) {
    MCPClientConfig config;
    config.request_timeout = limit;
    MCPClient client(std::string(url), config);
    expect_calls_to_end_with_their_run(client);
  }
}
