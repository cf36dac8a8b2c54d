// Providers over HTTP: a cancel token stops an in-flight call and a rate-limit sleep, and a run's
// deadline stops its model call the same way; the awaitable forms read JSON and streamed replies.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <cstdio>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "quillmar_core/cancel_token.hpp"
#include "quillmar_core/errors.hpp"
#include "quillmar_core/graph/graph_engine.hpp"
#include "quillmar_llm/openai_provider.hpp"
#include "quillmar_llm/rate_limited_provider.hpp"

using quillmar::CompletionParams;
using quillmar::graph::CancelledError;
using quillmar::graph::CancelToken;

namespace {

// Accepts one connection, reads the request head, then holds the connection open until released.
class HoldingServer {
 public:
  // Port 0 lets the system pick a free loopback port, read back into port_ for url(). The thread
  // serves one connection: it reads to the blank line ending the request head, marks the request
  // received, then waits up to 30 seconds for release() before the socket closes on leaving scope.
  HoldingServer() : acceptor_(context_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      asio::ip::tcp::socket socket(context_);
      acceptor_.accept(socket);
      std::string head;
      asio::read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n");
      {
        std::unique_lock lock(mutex_);
        received_ = true;
        cv_.notify_all();
        cv_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
        held_until_release_ = released_;
      }
    });
  }
  // Releases first so the serving thread stops waiting and join can return.
  ~HoldingServer() {
    release();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void wait_for_request() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return received_; });
  }
  // True until release() is called. Tests read it right after the call returns, while the server
  // would still be holding the connection.
  bool still_holding() {
    std::lock_guard lock(mutex_);
    return !released_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  asio::io_context context_;
  asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool received_ = false;
  bool released_ = false;
  bool held_until_release_ = false;
};

// Plain HTTP to the loopback address needs allow_insecure_loopback; the key is a dummy the test
// servers never read.
std::shared_ptr<quillmar::llm::OpenAIProvider> provider_for(const std::string& url) {
  quillmar::llm::OpenAIProvider::Config config;
  config.base_url = url;
  config.api_key = "k";
  config.allow_insecure_loopback = true;
  config.timeout_seconds = 0;  // no read timeout: only the token can end the call
  return quillmar::llm::OpenAIProvider::create(config);
}

// One user message, with the given token attached.
CompletionParams hello(std::shared_ptr<CancelToken> token) {
  CompletionParams params;
  params.messages.push_back({"user", "hi"});
  params.cancel_token = std::move(token);
  return params;
}

}  // namespace

// For both the plain and the streamed call, a second thread cancels only once the server has the
// request head. The token therefore has to end a call that is already waiting on the socket.
TEST(ProviderCancel, ClosesAnInFlightRequest) {
  for (bool stream : {false, true}) {
    HoldingServer server;
    auto provider = provider_for(server.url());
    auto token = std::make_shared<CancelToken>();
    std::thread canceller([&] {
      server.wait_for_request();
      token->cancel();
    });
    if (stream) {
      EXPECT_THROW(provider->complete_stream(hello(token), [](const std::string&) {}), CancelledError);
    } else {
      EXPECT_THROW(provider->complete(hello(token)), CancelledError);
    }
    EXPECT_TRUE(server.still_holding());  // the call ended before the server answered
    canceller.join();
  }
}

// The coroutine runs on its own thread so this one can wait for the request and cancel. The future
// then carries the CancelledError out of the coroutine.
TEST(ProviderCancel, ClosesAnInFlightAsyncRequest) {
  HoldingServer server;
  auto provider = provider_for(server.url());
  auto token = std::make_shared<CancelToken>();
  asio::io_context io;
  auto params = hello(token);
  auto result = asio::co_spawn(io, provider->complete_async(params), asio::use_future);
  std::thread runner([&] { io.run(); });
  server.wait_for_request();
  token->cancel();
  EXPECT_THROW(result.get(), CancelledError);
  EXPECT_TRUE(server.still_holding());
  runner.join();
}

TEST(ProviderCancel, AlreadyCancelledTokenSendsNothing) {
  // No server is started here; the token is cancelled before the call, and the throw must come
  // without waiting on any reply.
  auto provider = provider_for("http://127.0.0.1:9");
  auto token = std::make_shared<CancelToken>();
  token->cancel();
  EXPECT_THROW(provider->complete(hello(token)), CancelledError);
}

namespace {

// Every call fails with a rate-limit error asking for 30 seconds, and counts itself so the test
// knows when the wrapper has begun sleeping.
class AlwaysLimited : public quillmar::Provider {
 public:
  std::atomic<int> calls{0};
  quillmar::ChatCompletion complete(const CompletionParams&) override {
    ++calls;
    throw quillmar::RateLimitError("busy", 30);
  }
  std::string get_name() override { return "limited"; }
};

}  // namespace

// The canceller waits for the first inner call, then cancels during the wrapper's sleep. Exactly
// one inner call shows the sleep ended in cancellation, not a retry.
TEST(ProviderCancel, InterruptsARateLimitSleep) {
  auto inner = std::make_shared<AlwaysLimited>();
  auto provider = quillmar::llm::RateLimitedProvider::create(inner, {});
  auto token = std::make_shared<CancelToken>();
  auto start = std::chrono::steady_clock::now();
  std::thread canceller([&] {
    while (inner->calls == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    token->cancel();
  });
  EXPECT_THROW(provider->complete(hello(token)), CancelledError);
  canceller.join();
  EXPECT_EQ(inner->calls, 1);
  // The sleep asked for is 30 s; being woken by the token is what ends the call.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

namespace {

// Answers one request with a fixed response, then closes.
class AnsweringServer {
 public:
  // Serves one connection. It reads the head, then as many more bytes as Content-Length gives, and
  // only then writes the fixed response; the socket closes when the thread's lambda returns.
  explicit AnsweringServer(std::string response)
      : acceptor_(context_, {asio::ip::make_address("127.0.0.1"), 0}), response_(std::move(response)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      asio::ip::tcp::socket socket(context_);
      acceptor_.accept(socket);
      std::string data;
      std::size_t head_end = asio::read_until(socket, asio::dynamic_buffer(data), "\r\n\r\n");
      // 16 is the length of "Content-Length: ", so the number is parsed from just after it; stoul
      // stops at the following line break.
      std::size_t length = std::stoul(data.substr(data.find("Content-Length: ") + 16));
      // read_until may already have read part of the body. Example: with the head ending at 120, a
      // length of 50 and 150 bytes already in data, 20 more are read.
      if (data.size() < head_end + length) {
        asio::read(socket, asio::dynamic_buffer(data), asio::transfer_exactly(head_end + length - data.size()));
      }
      asio::write(socket, asio::buffer(response_));
    });
  }
  // Joins only after one client has connected and been answered.
  ~AnsweringServer() { thread_.join(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  asio::io_context context_;
  asio::ip::tcp::acceptor acceptor_;
  std::string response_;
  unsigned short port_ = 0;
  std::thread thread_;
};

}  // namespace

// The first server returns a plain JSON body. The second returns server-sent events as a single
// HTTP chunk, whose size line is the event text's length in hex.
TEST(ProviderAsync, ReadsJsonAndStreamedReplies) {
  const std::string json_body = R"({"choices":[{"message":{"content":"hello"},"finish_reason":"stop"}]})";
  AnsweringServer plain("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(json_body.size()) + "\r\n\r\n" +
                        json_body);
  asio::io_context io;
  auto provider = provider_for(plain.url());
  auto params = hello(nullptr);
  auto result = asio::co_spawn(io, provider->complete_async(params), asio::use_future);
  io.run();
  EXPECT_EQ(result.get().message.content, "hello");

  const std::string events =
      "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"b\"},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";
  char size[16];
  std::snprintf(size, sizeof size, "%zx", events.size());
  AnsweringServer streamed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" +
                           events + "\r\n0\r\n\r\n");
  auto stream_provider = provider_for(streamed.url());
  std::string chunks;
  // run() returned once the first coroutine finished, so the context must be restarted before it
  // can run the second.
  io.restart();
  auto streamed_result = asio::co_spawn(
      io, stream_provider->complete_stream_async(params, [&](const std::string& c) { chunks += c + "|"; }),
      asio::use_future);
  io.run();
  auto completion = streamed_result.get();
  // Each delta reaches the callback on its own, in order; the completion joins them and keeps the
  // finish_reason.
  EXPECT_EQ(chunks, "a|b|");
  EXPECT_EQ(completion.message.content, "ab");
  EXPECT_EQ(completion.stop_reason, "stop");
}

namespace {

// A graph of one model node, whose calls stream when the run streams tokens.
std::unique_ptr<quillmar::graph::GraphEngine> model_graph(const std::string& url) {
  // The node's context carries the provider pointed at the holding server. Messages are appended,
  // and the graph runs start, agent, end.
  quillmar::graph::NodeContext ctx;
  ctx.provider = provider_for(url);
  return quillmar::graph::GraphEngine::compile(quillmar::json::parse(R"({"topology_version": 1,
      "channels": {"messages": {"reducer": "append", "default": []}}, "nodes": {"agent": {"type": "llm_call"}},
      "edges": [{"from": "__start__", "to": "agent"}, {"from": "agent", "to": "__end__"}]})"),
                                               ctx);
}

}  // namespace

// A run's deadline ends its in-flight model call as its token would, whichever way the run is driven:
// plain or streamed (server-sent events), on the caller's thread or awaited.
TEST(RunDeadline, EndsTheInFlightModelCall) {
  using namespace quillmar::graph;
  // Each entry drives the engine one way; the two async entries differ only in whether on_event is
  // set.
  for (const std::string entry : {"run", "run_stream", "run_async", "run_stream_async"}) {
    HoldingServer server;
    auto engine = model_graph(server.url());
    RunConfig config;
    config.thread_id = "t";
    config.input = quillmar::json::parse(R"({"messages": [{"role": "user", "content": "hi"}]})");
    const bool streamed = entry.find("stream") != std::string::npos;
    EventCallback on_event;
    // An event callback is set only for the streamed entries; the others leave it empty.
    if (streamed) on_event = [](const GraphEvent&) {};
    RunMetadata metadata;
    // 300 ms deadline; the check below allows 500 ms more for the cancellation to land.
    metadata.set_timeout_ms(300);
    const auto started = std::chrono::steady_clock::now();
    std::string error;
    try {
      if (entry == "run") {
        engine->run(config, metadata);
      } else if (entry == "run_stream") {
        engine->run_stream(config, on_event, metadata);
      } else {
        asio::io_context io;
        auto result = asio::co_spawn(io, engine->run_async(config, metadata, on_event), asio::use_future);
        io.run();
        result.get();
      }
    } catch (const CancelledError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, "deadline exceeded (while node 'agent' ran)") << entry;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300 + 500)) << entry;
    EXPECT_TRUE(server.still_holding()) << entry;  // the run ended before the server answered
  }
}
