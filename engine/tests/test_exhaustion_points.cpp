// A model run over HTTP where any single allocation fails: the run ends with its result or an
// exception, never ending the process or waiting for ever. Each allocation the run makes is failed
// in turn, in a fresh process of its own (this binary run again for the one case).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "failing_allocations.hpp"
#include "quillmar_core/graph/graph_engine.hpp"
#include "quillmar_core/thread_pool.hpp"
#include "quillmar_llm/openai_provider.hpp"

using quillmar::testing::FailingAllocations;

namespace {

// The non-streamed completion sent to every request that does not ask for a stream. It has one
// choice whose content is "hello".
constexpr char kJsonReply[] =
    "HTTP/1.1 200 OK\r\nContent-Length: 67\r\n\r\n"
    "{\"choices\":[{\"message\":{\"content\":\"hello\"},\"finish_reason\":\"stop\"}]}";
// A chunked event-stream body. It is one chunk holding a single delta event and the [DONE] marker,
// then the zero-length chunk that ends the body.
constexpr char kStreamedReply[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
    "5e\r\ndata: {\"choices\":[{\"delta\":{\"content\":\"hello\"},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n\r\n"
    "0\r\n\r\n";

// Answers every request on 127.0.0.1 (streamed when it asks for a stream) from a thread whose
// allocations never fail. Returns the port.
unsigned short start_model_server() {
  // The address is zeroed, so sin_port is 0 and bind lets the kernel pick a free loopback port.
  // getsockname then reads that port back into `address`, and the function returns it.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // This runs only inside a child process. An abort shows up in the parent as a signal entry in
    // `broken`.
    std::abort();
  }
  std::thread([listener] {
    // With this thread exempt, the server's own buffers and syscalls never use up or hit the
    // counted allocation. Only the run's allocations are counted.
    FailingAllocations::exempt_this_thread();
    for (;;) {
      const int client = ::accept(listener, nullptr, nullptr);
      if (client < 0) return;
      char request[16384];
      std::size_t have = 0;
      for (;;) {
        // One byte is kept back for the terminator. Once the buffer is full, read is asked for
        // zero bytes and returns 0, so the loop ends with what it has.
        const ssize_t n = ::read(client, request + have, sizeof request - have - 1);
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
        request[have] = 0;
        const char* end = std::strstr(request, "\r\n\r\n");
        const char* field = strcasestr(request, "Content-Length: ");
        // Reading stops once the header end is seen and the body is complete. Example: the blank
        // line starts at offset 100 and Content-Length is 50, so reading stops when have >= 154.
        // The +16 skips the text "Content-Length: ". A request with no such field counts as
        // bodyless.
        if (end && have >= static_cast<std::size_t>(end - request) + 4 + (field ? std::strtoul(field + 16, nullptr, 10) : 0))
          break;
      }
      // Streaming is chosen only by the literal compact text "stream":true in the request. A body
      // serialized with spaces would get the plain JSON reply.
      const bool streamed = std::strstr(request, "\"stream\":true") != nullptr;
      const char* reply = streamed ? kStreamedReply : kJsonReply;
      // Each connection gets exactly one reply and is then closed. Every provider call therefore
      // needs a connection of its own.
      [[maybe_unused]] const ssize_t written = ::write(client, reply, std::strlen(reply));
      ::close(client);
    }
  }).detach();
  return ntohs(address.sin_port);
}

// Four ways to drive the same run: run_async on a pool, synchronous run, run_stream_async on a
// pool, and run_async against a base URL that names the host instead of giving its address.
enum class Drive { AsyncOnPool, Sync, StreamedAsyncOnPool, ByHostName };

// In a child process: one run of a one-node model graph while the `nth` allocation fails. Exits 0
// when the run ended with its result or an exception, 3 when the failure fell past the run's last
// allocation.
[[noreturn]] void run_failing(Drive drive, std::size_t nth) {
  alarm(60);  // a run that waits for ever ends the child by SIGALRM
  const unsigned short port = start_model_server();
  quillmar::llm::OpenAIProvider::Config config;
  config.base_url = std::string("http://") + (drive == Drive::ByHostName ? "localhost" : "127.0.0.1") + ":" +
                    std::to_string(port);
  config.api_key = "k";
  config.allow_insecure_loopback = true;
  quillmar::graph::NodeContext ctx;
  ctx.provider = quillmar::llm::OpenAIProvider::create(config);
  auto engine = quillmar::graph::GraphEngine::compile(quillmar::json::parse(R"({"topology_version": 1,
      "channels": {"messages": {"reducer": "append", "default": []}}, "nodes": {"agent": {"type": "llm_call"}},
      "edges": [{"from": "__start__", "to": "agent"}, {"from": "agent", "to": "__end__"}]})"),
                                                      ctx);
  engine->set_worker_count(2);
  quillmar::graph::RunConfig run;
  run.thread_id = "t";
  run.input = quillmar::json::parse(R"({"messages": [{"role": "user", "content": "hi"}]})");
  // The pool, the engine and the server thread are all built before `failing` exists. Their
  // allocations are never counted.
  quillmar::ThreadPool io(1);
  bool past_the_end = false;
  {
    // Only allocations made while this object lives are counted. The nth of them is refused.
    FailingAllocations failing(FailingAllocations::Nth{nth});
    try {
      if (drive == Drive::Sync) {
        engine->run(run);
      } else {
        auto done = drive == Drive::StreamedAsyncOnPool
                        ? asio::co_spawn(io.get_executor(),
                                         engine->run_stream_async(run, [](const quillmar::graph::GraphEvent&) {}),
                                         asio::use_future)
                        : asio::co_spawn(io.get_executor(), engine->run_async(run), asio::use_future);
        // get() rethrows the coroutine's exception here, so the async drives end in the same catch
        // as the synchronous one.
        done.get();
      }
    } catch (...) {
      // the run's exception: how it may end
    }
    // This is read while `failing` still lives. No refusal means the run made fewer than nth
    // allocations. The parent then stops counting up.
    past_the_end = failing.refused() == 0;
  }
  // _exit skips stdio flushing and static destructors, so output is flushed by hand first.
  // Destructors are skipped while the detached server thread is still blocked in accept.
  std::fflush(nullptr);
  _exit(past_the_end ? 3 : 0);
}

// The parameter picks the Drive. The test itself turns into a parent or a child depending on the
// environment.
class ModelRunWithOneFailedAllocation : public ::testing::TestWithParam<Drive> {};

// Set in a child's environment to the allocation number to fail. Its presence is also what makes a
// process act as the child.
constexpr char kNthVariable[] = "QUILLMAR_TEST_FAILED_ALLOCATION";

}  // namespace

TEST_P(ModelRunWithOneFailedAllocation, EndsWithItsResultOrAnException) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitized process per allocation takes minutes";
#endif
  // In a child, run_failing never returns. Only the parent goes on past this line.
  if (const char* only = std::getenv(kNthVariable)) run_failing(GetParam(), std::strtoul(only, nullptr, 10));
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  // The filter limits the re-executed binary to exactly this case with this same parameter.
  const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
  // An empty last slot is reserved. Each round overwrites it with the variable for that round's
  // nth.
  environment.emplace_back();
  std::string broken;
  std::size_t nth = 1;
  for (;; ++nth) {
    // A ceiling so a run whose allocations never run out fails the test instead of looping without
    // end.
    ASSERT_LT(nth, 5000u) << "the run never got past its last allocation";
    environment.back() = std::string(kNthVariable) + "=" + std::to_string(nth);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    // /proc/self/exe re-executes this same test binary, which is Linux-specific.
    char* argv[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(filter.c_str()), nullptr};
    // Buffered output is flushed before fork so parent and child do not both write it.
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const int quiet = ::open("/dev/null", O_WRONLY);  // the child's own test report
      if (quiet >= 0) ::dup2(quiet, STDOUT_FILENO);
      ::execve("/proc/self/exe", argv, envp.data());
      // 127 is reached only if execve failed. The parent records it as an ":exit" entry.
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Exit 3 means nth lies past the run's last allocation, so every allocation has been tried.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3) break;
    // Any other ending is recorded with its number. Example: a child hung on the network is killed
    // by its 60-second alarm and appears as " 57:signal 14".
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      broken += " " + std::to_string(nth) + (WIFSIGNALED(status) ? ":signal " + std::to_string(WTERMSIG(status)) : ":exit");
  }
  // Requires that the search got past 100 before ending. This catches a failing hook that never
  // took effect and ended the search at once.
  EXPECT_GT(nth, 100u);  // the run's allocations were all reached
  EXPECT_EQ(broken, "") << "allocations whose failure ended the process or never let the run end";
}

// Each case is named after its Drive. "Unknown" is returned only for a value outside the four
// listed.
INSTANTIATE_TEST_SUITE_P(AllocationFailure, ModelRunWithOneFailedAllocation,
                         ::testing::Values(Drive::AsyncOnPool, Drive::Sync, Drive::StreamedAsyncOnPool,
                                           Drive::ByHostName),
                         [](const ::testing::TestParamInfo<Drive>& info) {
                           switch (info.param) {
                             case Drive::AsyncOnPool: return "AsyncOnPool";
                             case Drive::Sync: return "Sync";
                             case Drive::StreamedAsyncOnPool: return "StreamedAsyncOnPool";
                             case Drive::ByHostName: return "ByHostName";
                           }
                           return "Unknown";
                         });
