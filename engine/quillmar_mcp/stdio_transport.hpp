#pragma once
// JSON-RPC over a child process's standard streams, one JSON message per line.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quillmar_core/child_processes.hpp"
#include "transport.hpp"

namespace quillmar::mcp {

// Spawns argv without a shell. One reader thread matches replies to requests by id, so requests
// overlap; it also expires requests whose time limit has passed, between messages too. Requests,
// answers to server requests and cancellation notices go through an outbox written by a writer
// thread, so a server that stops reading holds up neither the reader nor the callers. Destruction
// closes the child's input, waits briefly, then terminates, kills and reaps it. The child is listed
// among the engine's child processes, which the host's exit ends whatever request is in flight.
class StdioTransport : public Transport {
 public:
  StdioTransport(std::vector<std::string> argv, std::chrono::milliseconds timeout, std::size_t max_message_bytes);
  ~StdioTransport() override;

  void send_request(const json& request, Completion done) override;
  void send_notification(const json& notification) override;
  void cancel_request(std::int64_t id, const std::string& reason) override;

 private:
  using Clock = std::chrono::steady_clock;
  struct Pending {
    std::string method;
    Clock::time_point deadline;
    Completion done;
  };

  Clock::time_point deadline_from_now() const;
  // A line for the writer thread: a request's (written only while the request is pending, within
  // its limit), a notification's (within the request limit) or a best-effort one (within a short
  // limit, and dropped when the outbox holds too many).
  enum class LineKind { request, notification, best_effort };
  struct Outgoing {
    std::string line;
    LineKind kind = LineKind::best_effort;
    std::int64_t request = 0;
    Clock::time_point deadline;
  };

  // Writes one line before `deadline`; throws MCPError (and marks the stream broken after a
  // partial write). Gives up at once when the transport closes.
  void write_line(const std::string& line, Clock::time_point deadline);
  void read_replies();
  void reader_loop();
  void handle_line(std::string_view line);
  void handle_message(const json& message);
  void answer_server_request(const json& message);
  // Queues a best-effort line for the writer thread; dropped when the outbox already holds
  // kOutboxLines or kOutboxBytes of them.
  void post(std::string line);
  void enqueue(Outgoing outgoing);
  void writer_loop();
  void write_outgoing(const Outgoing& outgoing);
  // Fails the requests whose time limit has passed; returns the earliest deadline left.
  Clock::time_point expire_overdue();
  // Marks the transport failed and fails every pending request with `reason`.
  void fail_all(const std::string& reason);
  void fail_pending(std::exception_ptr error) noexcept;
  void wake_reader();
  std::string exit_description();
  void close_input() noexcept;
  void terminate_child();

  std::string program_;
  std::chrono::milliseconds timeout_;
  std::size_t max_message_bytes_;
  std::optional<ChildProcess> child_;
  int to_child_ = -1;    // the child's standard input
  int from_child_ = -1;  // the child's standard output
  int wake_read_ = -1;
  int wake_write_ = -1;
  int closing_read_ = -1;  // readable once the transport closes: ends any wait to write
  int closing_write_ = -1;
  std::thread reader_;

  std::mutex mutex_;  // guards pending_, failure_, stopping_
  std::map<std::int64_t, Pending> pending_;
  std::string failure_;  // non-empty once the transport can no longer be used
  bool stopping_ = false;

  std::mutex write_mutex_;  // one writer at a time; guards to_child_

  std::mutex outbox_mutex_;  // guards outbox_, best_effort_lines_, best_effort_bytes_, outbox_closed_
  std::condition_variable outbox_ready_;
  std::deque<Outgoing> outbox_;
  std::size_t best_effort_lines_ = 0;
  std::size_t best_effort_bytes_ = 0;
  bool outbox_closed_ = false;
  std::thread writer_;
};

}  // namespace quillmar::mcp
