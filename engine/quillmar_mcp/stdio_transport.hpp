#pragma once
// JSON-RPC over a child process's standard streams, one JSON message per line.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transport.hpp"

namespace quillmar::mcp {

// Spawns argv without a shell, in a session of its own (a terminal's Ctrl-C reaches the parent, not
// the server). One I/O thread matches replies to requests by id, so requests overlap; it also writes
// the queued outgoing lines as the server reads them, and expires requests whose time limit has
// passed. Sending never waits for the server: a caller that gives its request up is never held by a
// server that stopped reading. Destruction closes the child's input, waits briefly, then
// terminates, kills and reaps its process group.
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
  // One line waiting to be written, whole or in part.
  struct Outgoing {
    std::string line;
    std::size_t written = 0;
    Clock::time_point deadline;  // the server must have read it by then
    std::int64_t request = -1;   // the request it carries, or -1
  };

  Clock::time_point deadline_from_now() const;
  Clock::time_point write_deadline_from_now() const;
  // Queues one line for the I/O thread; throws MCPError when the stream can no longer be used.
  void queue_line(std::string line, Clock::time_point deadline, std::int64_t request = -1);
  // Writes what the server takes now, on the I/O thread. Lines the server did not read in time are
  // dropped with their requests; one it read only in part breaks the stream.
  void flush_outbox();
  // Takes the line of `request` out of the queue when none of it is written yet. Needs mutex_.
  bool drop_unsent_line(std::int64_t request);
  void read_replies();
  void reader_loop();
  void handle_line(std::string_view line);
  void handle_message(const json& message);
  void answer_server_request(const json& message);
  void expire_overdue();
  // Marks the transport failed and fails every pending request with `reason`.
  void fail_all(const std::string& reason);
  void fail_pending(std::exception_ptr error) noexcept;
  void wake_reader();
  std::string exit_description();
  bool try_reap();
  void signal_child(int signal_number);
  void discard_output();
  void terminate_child();

  std::string program_;
  std::chrono::milliseconds timeout_;
  std::size_t max_message_bytes_;
  pid_t pid_ = -1;
  std::mutex child_mutex_;  // guards reaped_ and exit_status_; held around waitpid and kill
  bool reaped_ = false;
  int exit_status_ = 0;
  int to_child_ = -1;    // the child's standard input
  int from_child_ = -1;  // the child's standard output
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::thread reader_;

  std::mutex mutex_;  // guards pending_, outbox_, failure_, stopping_
  std::map<std::int64_t, Pending> pending_;
  std::deque<Outgoing> outbox_;
  std::string failure_;  // non-empty once the transport can no longer be used
  bool stopping_ = false;

  std::mutex write_mutex_;  // guards to_child_ between the I/O thread's writes and its closing
};

}  // namespace quillmar::mcp
