#include "stdio_transport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "quillmar_core/host_lock.hpp"
#include "quillmar_core/json_memory.hpp"
#include "quillmar_core/thread_pool.hpp"
#include "quillmar_mcp/errors.hpp"

extern char** environ;

namespace quillmar::mcp {

namespace {

constexpr std::chrono::milliseconds kExitGrace{1000};
constexpr std::chrono::milliseconds kUnboundedWriteLimit{60000};
// Best-effort lines (answers to server requests, cancellation notices) the outbox holds at most;
// more are dropped.
constexpr std::size_t kOutboxLines = 64;
constexpr std::size_t kOutboxBytes = 1 << 20;

std::string errno_text(int error) { return std::strerror(error); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Blocks SIGPIPE on this thread for the guard's life, so a write to a closed pipe reports EPIPE
// instead of killing the process; a SIGPIPE raised meanwhile is consumed.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    already_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_mask_);
  }
  ~SigpipeGuard() {
    if (!already_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{};
        sigtimedwait(&pipe_set_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }

 private:
  sigset_t pipe_set_;
  sigset_t old_mask_;
  bool already_pending_ = false;
};

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
}

}  // namespace

StdioTransport::StdioTransport(std::vector<std::string> argv, std::chrono::milliseconds timeout,
                               std::size_t max_message_bytes)
    : timeout_(timeout), max_message_bytes_(std::max<std::size_t>(max_message_bytes, 1024)) {
  if (argv.empty() || argv[0].empty()) throw MCPError("MCP stdio transport: argv must name a program");
  for (const std::string& arg : argv) {
    if (arg.find('\0') != std::string::npos) throw MCPError("MCP stdio transport: argv items must not hold NUL");
  }
  program_ = argv[0];

  int in_pipe[2];   // parent writes [1], child reads [0]
  int out_pipe[2];  // child writes [1], parent reads [0]
  int wake_pipe[2];
  int closing_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw MCPError("MCP stdio transport: pipe: " + errno_text(errno));
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    int error = errno;
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    throw MCPError("MCP stdio transport: pipe: " + errno_text(error));
  }
  if (::pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    int error = errno;
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) ::close(fd);
    throw MCPError("MCP stdio transport: pipe: " + errno_text(error));
  }
  if (::pipe2(closing_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    int error = errno;
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], wake_pipe[0], wake_pipe[1]}) ::close(fd);
    throw MCPError("MCP stdio transport: pipe: " + errno_text(error));
  }
  closing_read_ = closing_pipe[0];
  closing_write_ = closing_pipe[1];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  sigaddset(&default_signals, SIGXFSZ);
  posix_spawnattr_setsigmask(&attributes, &empty_mask);
  posix_spawnattr_setsigdefault(&attributes, &default_signals);
  // A session of its own: the terminal's Ctrl-C (SIGINT to the foreground process group) is for the
  // caller, whose call it stops; the server must outlive it for the next call.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  std::exception_ptr spawn_failure;
  try {
    try {
      child_.emplace(
          [&] {
            pid_t pid = -1;
            const int spawn_error = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
            if (spawn_error != 0) {
              throw MCPError("MCP stdio transport: cannot start '" + program_ + "': " + errno_text(spawn_error));
            }
            return pid;
          },
          /*own_group=*/true, [this] { close_input(); });
    } catch (const ChildProcessesClosed& closed) {
      throw MCPError("MCP stdio transport: cannot start '" + program_ + "': " + closed.what());
    }
  } catch (...) {
    spawn_failure = std::current_exception();
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (spawn_failure) {
    for (int fd : {in_pipe[1], out_pipe[0], wake_pipe[0], wake_pipe[1], closing_read_, closing_write_}) ::close(fd);
    std::rethrow_exception(spawn_failure);
  }
  {
    std::lock_guard<std::mutex> lock(write_mutex_);  // the exit may close it from now on
    to_child_ = in_pipe[1];
    set_nonblocking(to_child_);
  }
  from_child_ = out_pipe[0];
  wake_read_ = wake_pipe[0];
  wake_write_ = wake_pipe[1];
  set_nonblocking(from_child_);
  try {
    writer_ = start_thread("the MCP stdio transport's writer thread", [this] { writer_loop(); });
    reader_ = start_thread("the MCP stdio transport's reader thread", [this] { read_replies(); });
  } catch (...) {
    if (writer_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(outbox_mutex_);
        outbox_closed_ = true;
      }
      outbox_ready_.notify_all();
      join_unless_self(writer_);
    }
    {
      std::lock_guard<std::mutex> lock(write_mutex_);
      close_fd(to_child_);
    }
    terminate_child();
    child_.reset();  // unlisted before the descriptors the exit's request to end uses close
    for (int* fd : {&from_child_, &wake_read_, &wake_write_, &closing_read_, &closing_write_}) close_fd(*fd);
    throw;
  }
}

StdioTransport::~StdioTransport() {
  HostLockReleased unlocked;  // the server process and the transport's threads are waited for
  {
    std::lock_guard<std::mutex> lock(outbox_mutex_);
    outbox_closed_ = true;  // what is still queued is dropped
  }
  outbox_ready_.notify_all();
  char byte = 1;
  [[maybe_unused]] ssize_t ignored = ::write(closing_write_, &byte, 1);
  join_unless_self(writer_);
  {
    std::lock_guard<std::mutex> lock(write_mutex_);
    close_fd(to_child_);  // end of input asks the server to exit
  }
  terminate_child();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_reader();
  // Completions never own the session, so this never runs on the reader thread itself.
  join_unless_self(reader_);
  child_.reset();  // unlisted before the descriptors the exit's request to end uses close
  try {
    fail_all("MCP session closed");
  } catch (...) {
    fail_pending(std::current_exception());
  }
  close_fd(from_child_);
  close_fd(wake_read_);
  close_fd(wake_write_);
  close_fd(closing_read_);
  close_fd(closing_write_);
}

// How the exit asks the server to end, whatever thread holds the transport: a write waiting on the
// server gives up, then the server's input closes.
void StdioTransport::close_input() noexcept {
  char byte = 1;
  [[maybe_unused]] ssize_t ignored = ::write(closing_write_, &byte, 1);
  std::lock_guard<std::mutex> lock(write_mutex_);
  close_fd(to_child_);
}

// Closing the input (the destructor does that first) asks the server to exit; it gets a grace to.
void StdioTransport::terminate_child() {
  if (!child_) return;
  if (child_->wait_until(Clock::now() + kExitGrace)) return;
  child_->end(kExitGrace);
}

StdioTransport::Clock::time_point StdioTransport::deadline_from_now() const {
  if (timeout_.count() <= 0) return Clock::time_point::max();
  return Clock::now() + std::min(timeout_, kLongestRequestLimit);
}

void StdioTransport::wake_reader() {
  if (wake_write_ < 0) return;
  char byte = 1;
  [[maybe_unused]] ssize_t ignored = ::write(wake_write_, &byte, 1);
}

void StdioTransport::send_request(const json& request, Completion done) {
  const json& id = json_member(request, "id");
  const json& method = json_member(request, "method");
  std::int64_t key = id.get<std::int64_t>();
  std::string method_name = method.is_string() ? method.get<std::string>() : std::string();
  Clock::time_point deadline = deadline_from_now();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!failure_.empty()) {
      std::string reason = failure_;
      lock.unlock();
      done(std::make_exception_ptr(MCPError(method_name + ": " + reason)), json());
      return;
    }
    pending_.emplace(key, Pending{method_name, deadline, std::move(done)});
  }
  wake_reader();  // the reader recomputes its next deadline
  enqueue(Outgoing{request.dump(-1, ' ', false, json::error_handler_t::replace) + "\n", LineKind::request, key, deadline});
}

// Queued behind the requests already sent, so the caller never waits on a server that is not reading.
void StdioTransport::send_notification(const json& notification) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!failure_.empty()) throw MCPError(failure_);
  }
  enqueue(Outgoing{notification.dump(-1, ' ', false, json::error_handler_t::replace) + "\n", LineKind::notification, 0,
                   deadline_from_now()});
}

void StdioTransport::cancel_request(std::int64_t id, const std::string& reason) {
  Completion dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;  // answered, expired or failed meanwhile
    dropped = std::move(it->second.done);
    pending_.erase(it);
  }
  post(cancelled_notification(id, reason).dump() + "\n");
}

void StdioTransport::post(std::string line) {
  {
    std::lock_guard<std::mutex> lock(outbox_mutex_);
    if (best_effort_lines_ >= kOutboxLines || line.size() > kOutboxBytes - best_effort_bytes_) return;
    ++best_effort_lines_;
    best_effort_bytes_ += line.size();
  }
  enqueue(Outgoing{std::move(line), LineKind::best_effort, 0, {}});
}

void StdioTransport::enqueue(Outgoing outgoing) {
  {
    std::lock_guard<std::mutex> lock(outbox_mutex_);
    if (outbox_closed_) return;
    outbox_.push_back(std::move(outgoing));
  }
  outbox_ready_.notify_one();
}

// The writer thread's body: writes queued lines in order.
void StdioTransport::writer_loop() {
  while (true) {
    Outgoing outgoing;
    {
      std::unique_lock<std::mutex> lock(outbox_mutex_);
      outbox_ready_.wait(lock, [this] { return outbox_closed_ || !outbox_.empty(); });
      if (outbox_closed_) return;
      outgoing = std::move(outbox_.front());
      outbox_.pop_front();
      if (outgoing.kind == LineKind::best_effort) {
        --best_effort_lines_;
        best_effort_bytes_ -= outgoing.line.size();
      }
    }
    write_outgoing(outgoing);
  }
}

void StdioTransport::write_outgoing(const Outgoing& outgoing) {
  Clock::time_point deadline = Clock::now() + kExitGrace;
  if (outgoing.kind != LineKind::best_effort) {
    deadline = outgoing.deadline == Clock::time_point::max() ? Clock::now() + kUnboundedWriteLimit : outgoing.deadline;
  }
  if (outgoing.kind == LineKind::request) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pending_.count(outgoing.request) == 0) return;  // given up, expired or failed before it was sent
  }
  try {
    write_line(outgoing.line, deadline);
    return;
  } catch (const MCPError& error) {
    if (outgoing.kind == LineKind::notification) return;  // a broken stream is already marked failed
    if (outgoing.kind == LineKind::request) {
      Completion failed;
      std::string method;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = pending_.find(outgoing.request);
        if (it == pending_.end()) return;
        failed = std::move(it->second.done);
        method = std::move(it->second.method);
        pending_.erase(it);
      }
      failed(std::make_exception_ptr(MCPError(method + ": " + error.what())), json());
      return;
    }
  }
  // A server that did not take one best-effort line in time would not take those queued after it.
  std::lock_guard<std::mutex> lock(outbox_mutex_);
  std::deque<Outgoing> kept;
  for (Outgoing& queued : outbox_) {
    if (queued.kind != LineKind::best_effort) kept.push_back(std::move(queued));
  }
  outbox_.swap(kept);
  best_effort_lines_ = 0;
  best_effort_bytes_ = 0;
}

void StdioTransport::write_line(const std::string& line, Clock::time_point deadline) {
  std::string reason;
  bool broken = false;
  {
    std::lock_guard<std::mutex> lock(write_mutex_);
    {
      std::lock_guard<std::mutex> state(mutex_);
      if (!failure_.empty()) throw MCPError(failure_);
    }
    if (to_child_ < 0) throw MCPError("MCP session closed");
    SigpipeGuard sigpipe;
    std::size_t written = 0;
    while (written < line.size()) {
      ssize_t n = ::write(to_child_, line.data() + written, line.size() - written);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
        continue;
      }
      int error = errno;
      if (n < 0 && error == EINTR) continue;
      if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
        int wait_ms = remaining_ms(deadline);
        pollfd targets[2] = {{to_child_, POLLOUT, 0}, {closing_read_, POLLIN, 0}};
        if (wait_ms > 0) ::poll(targets, 2, wait_ms);
        if (targets[1].revents & POLLIN) {
          reason = "MCP session closed";
          broken = true;
        } else if (wait_ms > 0) {
          continue;  // writable, or the wait is over: the next pass tells
        } else {
          reason = "MCP server did not read its input in time";
          broken = written > 0;  // a half-written line corrupts the stream
        }
      } else {
        reason = error == EPIPE ? "MCP server closed its input" : "MCP stdio write failed: " + errno_text(error);
        broken = true;
      }
      break;
    }
  }
  if (reason.empty()) return;
  if (broken) fail_all(reason);
  throw MCPError(reason);
}

// The reader thread's body. A failure of its own (memory exhausted) ends the session's requests
// with that error instead of ending the process.
void StdioTransport::read_replies() {
  prepare_thread_locals();
  try {
    reader_loop();
  } catch (...) {
    fail_pending(std::current_exception());
  }
}

// As fail_all, with `error` itself, allocating nothing.
void StdioTransport::fail_pending(std::exception_ptr error) noexcept {
  std::map<std::int64_t, Pending> failed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failure_.empty()) {
      try {
        failure_ = "MCP stdio transport: reading the server's replies failed";
      } catch (...) {
        failure_ = "reader failed";  // short enough to need no allocation
      }
    }
    failed.swap(pending_);
  }
  for (auto& [key, pending] : failed) {
    try {
      pending.done(error, json());
    } catch (...) {
    }
  }
}

void StdioTransport::reader_loop() {
  std::string buffer;
  std::size_t scanned = 0;  // the start of `buffer` already searched for a line end
  char chunk[65536];
  while (true) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
    }
    Clock::time_point next_deadline = expire_overdue();
    int wait_ms = next_deadline == Clock::time_point::max() ? -1 : remaining_ms(next_deadline);
    pollfd fds[2] = {{from_child_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    int ready = ::poll(fds, 2, wait_ms);
    if (ready < 0 && errno != EINTR) {
      fail_all("MCP stdio transport: poll failed: " + errno_text(errno));
      return;
    }
    if (fds[1].revents & POLLIN) {
      char drain[256];
      while (::read(wake_read_, drain, sizeof drain) > 0) {
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      bool at_end = false;
      while (true) {
        ssize_t n = ::read(from_child_, chunk, sizeof chunk);
        if (n > 0) {
          buffer.append(chunk, static_cast<std::size_t>(n));
          // A server that writes faster than this loop reads must not grow the buffer without end.
          if (buffer.size() > max_message_bytes_) break;
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) at_end = true;
        else if (errno != EAGAIN && errno != EWOULDBLOCK) at_end = true;
        break;
      }
      std::size_t start = 0;
      while (true) {
        std::size_t newline = buffer.find('\n', std::max(start, scanned));
        if (newline == std::string::npos) break;
        if (newline - start > max_message_bytes_) {
          fail_all("MCP server sent a message larger than " + std::to_string(max_message_bytes_) + " bytes");
          return;
        }
        try {
          handle_line(std::string_view(buffer).substr(start, newline - start));
        } catch (const JsonDepthError& error) {
          fail_all(std::string("MCP server sent a message: ") + error.what());
          return;
        } catch (const JsonMemoryError& error) {
          fail_all(error.what());
          return;
        }
        start = newline + 1;
        // A long batch of messages must not hold up a request whose time is up.
        if (Clock::now() >= next_deadline) next_deadline = expire_overdue();
      }
      buffer.erase(0, start);
      scanned = buffer.size();
      if (buffer.size() > max_message_bytes_) {
        fail_all("MCP server sent a message larger than " + std::to_string(max_message_bytes_) + " bytes");
        return;
      }
      if (at_end) {
        fail_all(exit_description());
        return;
      }
    }
  }
}

std::string StdioTransport::exit_description() {
  // The output usually closes just before the process ends; give it a moment to report a status.
  child_->wait_until(Clock::now() + std::chrono::milliseconds(200));
  const std::optional<int> status = child_->exit_status();
  if (status && WIFEXITED(*status)) {
    return "MCP server process '" + program_ + "' exited with status " + std::to_string(WEXITSTATUS(*status));
  }
  if (status && WIFSIGNALED(*status)) {
    return "MCP server process '" + program_ + "' was ended by signal " + std::to_string(WTERMSIG(*status));
  }
  return "MCP server process '" + program_ + "' closed its output";
}

void StdioTransport::handle_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find_first_not_of(" \t") == std::string_view::npos) return;
  json message = parse_reply_json(line, max_message_bytes_, "MCP server process '" + program_ + "'");
  if (message.is_discarded()) return;  // not a protocol message (stray output): skipped
  if (message.is_array()) {
    for (const json& item : message) handle_message(item);
  } else {
    handle_message(message);
  }
}

void StdioTransport::handle_message(const json& message) {
  if (!message.is_object()) return;
  const json& method = json_member(message, "method");
  const json& id = json_member(message, "id");
  if (method.is_string()) {
    if (!id.is_null()) answer_server_request(message);
    return;  // notifications from the server are not used
  }
  if (!id.is_number_integer()) return;
  Completion done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = pending_.find(id.get<std::int64_t>());
    if (it == pending_.end()) return;  // a late reply to a request that already timed out
    done = std::move(it->second.done);
    pending_.erase(it);
  }
  done(nullptr, message);
}

void StdioTransport::answer_server_request(const json& message) {
  post(reply_to_server_request(message).dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
}

StdioTransport::Clock::time_point StdioTransport::expire_overdue() {
  std::vector<std::pair<std::int64_t, Pending>> overdue;
  Clock::time_point next_deadline = Clock::time_point::max();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Clock::time_point now = Clock::now();
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.deadline <= now) {
        overdue.emplace_back(it->first, std::move(it->second));
        it = pending_.erase(it);
      } else {
        next_deadline = std::min(next_deadline, it->second.deadline);
        ++it;
      }
    }
  }
  for (auto& [key, pending] : overdue) {
    pending.done(std::make_exception_ptr(MCPError(pending.method + ": no reply from the MCP server within " +
                                                  std::to_string(timeout_.count()) + " ms")),
                 json());
    post(cancelled_notification(key, "timed out").dump() + "\n");  // tell the server to stop working on it
  }
  return next_deadline;
}

void StdioTransport::fail_all(const std::string& reason) {
  std::map<std::int64_t, Pending> failed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failure_.empty()) failure_ = reason;
    failed.swap(pending_);
  }
  for (auto& [key, pending] : failed) {
    pending.done(std::make_exception_ptr(MCPError(pending.method + ": " + reason)), json());
  }
}

}  // namespace quillmar::mcp
