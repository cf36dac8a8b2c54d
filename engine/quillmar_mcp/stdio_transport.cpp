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

#include "quillmar_core/thread_pool.hpp"
#include "quillmar_mcp/errors.hpp"

extern char** environ;

namespace quillmar::mcp {

namespace {

constexpr std::chrono::milliseconds kExitGrace{1000};
constexpr std::chrono::milliseconds kUnboundedWriteLimit{60000};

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
  int spawn_error = ::posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (spawn_error != 0) {
    for (int fd : {in_pipe[1], out_pipe[0], wake_pipe[0], wake_pipe[1]}) ::close(fd);
    throw MCPError("MCP stdio transport: cannot start '" + program_ + "': " + errno_text(spawn_error));
  }
  to_child_ = in_pipe[1];
  from_child_ = out_pipe[0];
  wake_read_ = wake_pipe[0];
  wake_write_ = wake_pipe[1];
  set_nonblocking(to_child_);
  set_nonblocking(from_child_);
  try {
    reader_ = std::thread([this] { read_replies(); });
  } catch (...) {
    terminate_child();
    for (int* fd : {&to_child_, &from_child_, &wake_read_, &wake_write_}) close_fd(*fd);
    throw;
  }
}

StdioTransport::~StdioTransport() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_reader();
  // Completions never own the session, so this never runs on the I/O thread itself. It writes what
  // the server takes at once of the queued lines (notices of cancelled requests) before it ends.
  if (reader_.joinable()) reader_.join();
  {
    std::lock_guard<std::mutex> lock(write_mutex_);
    close_fd(to_child_);  // end of input asks the server to exit
  }
  terminate_child();
  try {
    fail_all("MCP session closed");
  } catch (...) {
    fail_pending(std::current_exception());
  }
  close_fd(from_child_);
  close_fd(wake_read_);
  close_fd(wake_write_);
}

bool StdioTransport::try_reap() {
  std::lock_guard<std::mutex> lock(child_mutex_);
  if (reaped_) return true;
  int status = 0;
  pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == pid_ || (done < 0 && errno == ECHILD)) {
    reaped_ = true;
    exit_status_ = done == pid_ ? status : 0;
  }
  return reaped_;
}

void StdioTransport::signal_child(int signal_number) {
  std::lock_guard<std::mutex> lock(child_mutex_);
  if (reaped_) return;  // never signals a reaped (possibly reused) pid
  // The child leads its own process group: the signal reaches the processes it started too.
  if (::kill(-pid_, signal_number) != 0) ::kill(pid_, signal_number);
}

void StdioTransport::discard_output() {
  if (from_child_ < 0) return;
  char chunk[4096];
  while (::read(from_child_, chunk, sizeof chunk) > 0) {
  }
}

void StdioTransport::terminate_child() {
  if (pid_ <= 0) return;
  auto wait_for_exit = [this](std::chrono::milliseconds grace) {
    auto deadline = Clock::now() + grace;
    while (!try_reap()) {
      if (Clock::now() >= deadline) return false;
      discard_output();  // a server writing as it exits must not block on a full pipe
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  };
  if (wait_for_exit(kExitGrace)) return;
  signal_child(SIGTERM);
  if (wait_for_exit(kExitGrace)) return;
  signal_child(SIGKILL);
  std::lock_guard<std::mutex> lock(child_mutex_);
  if (reaped_) return;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  exit_status_ = status;
}

StdioTransport::Clock::time_point StdioTransport::deadline_from_now() const {
  if (timeout_.count() <= 0) return Clock::time_point::max();
  return Clock::now() + std::min(timeout_, kLongestRequestLimit);
}

StdioTransport::Clock::time_point StdioTransport::write_deadline_from_now() const {
  Clock::time_point deadline = deadline_from_now();
  return deadline == Clock::time_point::max() ? Clock::now() + kUnboundedWriteLimit : deadline;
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
  std::string line = request.dump(-1, ' ', false, json::error_handler_t::replace);
  line += '\n';
  {
    std::unique_lock<std::mutex> lock(mutex_);
    std::string reason = !failure_.empty() ? failure_ : stopping_ ? std::string("MCP session closed") : std::string();
    if (!reason.empty()) {
      lock.unlock();
      done(std::make_exception_ptr(MCPError(method_name + ": " + reason)), json());
      return;
    }
    auto [entry, added] = pending_.emplace(key, Pending{method_name, deadline, std::move(done)});
    try {
      outbox_.push_back(Outgoing{std::move(line), 0, deadline == Clock::time_point::max() ? Clock::now() + kUnboundedWriteLimit : deadline, key});
    } catch (...) {
      if (added) pending_.erase(entry);
      throw;
    }
  }
  wake_reader();  // the I/O thread writes the line and recomputes its next deadline
}

void StdioTransport::send_notification(const json& notification) {
  std::string line = notification.dump(-1, ' ', false, json::error_handler_t::replace);
  line += '\n';
  queue_line(std::move(line), write_deadline_from_now());
}

void StdioTransport::cancel_request(std::int64_t id, const std::string& reason) {
  Completion dropped;
  bool sent = true;  // the server has seen at least part of the request
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;  // answered, expired or failed meanwhile
    dropped = std::move(it->second.done);
    pending_.erase(it);
    sent = !drop_unsent_line(id);
  }
  if (!sent) return;  // never written: there is nothing for the server to stop
  try {
    queue_line(cancelled_notification(id, reason).dump() + "\n", Clock::now() + kExitGrace);
  } catch (const MCPError&) {
    // The stream can no longer be used: the server sees its input end.
  }
}

bool StdioTransport::drop_unsent_line(std::int64_t request) {
  for (auto line = outbox_.begin(); line != outbox_.end(); ++line) {
    if (line->request != request) continue;
    if (line->written != 0) return false;
    outbox_.erase(line);
    return true;
  }
  return false;
}

void StdioTransport::queue_line(std::string line, Clock::time_point deadline, std::int64_t request) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!failure_.empty()) throw MCPError(failure_);
    if (stopping_) throw MCPError("MCP session closed");
    outbox_.push_back(Outgoing{std::move(line), 0, deadline, request});
  }
  wake_reader();
}

void StdioTransport::flush_outbox() {
  std::vector<std::pair<std::string, Completion>> unread;  // requests the server never took in
  std::string broken;
  {
    std::lock_guard<std::mutex> writing(write_mutex_);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!failure_.empty()) return;
    SigpipeGuard sigpipe;
    while (!outbox_.empty()) {
      Outgoing& next = outbox_.front();
      if (to_child_ < 0) {
        broken = "MCP session closed";
        break;
      }
      ssize_t n = ::write(to_child_, next.line.data() + next.written, next.line.size() - next.written);
      if (n > 0) {
        next.written += static_cast<std::size_t>(n);
        if (next.written == next.line.size()) outbox_.pop_front();
        continue;
      }
      int error = errno;
      if (n < 0 && error == EINTR) continue;
      if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) break;
      broken = error == EPIPE ? "MCP server closed its input" : "MCP stdio write failed: " + errno_text(error);
      break;
    }
    const Clock::time_point now = Clock::now();
    for (auto line = outbox_.begin(); broken.empty() && line != outbox_.end();) {
      if (line->deadline > now) {
        ++line;
        continue;
      }
      if (line->written != 0) {
        broken = "MCP server did not read its input in time";  // a half-written line corrupts the stream
        break;
      }
      if (auto request = pending_.find(line->request); request != pending_.end()) {
        unread.emplace_back(request->second.method, std::move(request->second.done));
        pending_.erase(request);
      }
      line = outbox_.erase(line);
    }
  }
  for (auto& [method, done] : unread)
    done(std::make_exception_ptr(MCPError(method + ": MCP server did not read its input in time")), json());
  if (!broken.empty()) fail_all(broken);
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
    outbox_.clear();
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
  char chunk[65536];
  while (true) {
    int wait_ms = -1;
    bool writing = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) break;
      for (const auto& [key, pending] : pending_) {
        if (pending.deadline == Clock::time_point::max()) continue;
        int left = remaining_ms(pending.deadline);
        wait_ms = wait_ms < 0 ? left : std::min(wait_ms, left);
      }
      for (const Outgoing& line : outbox_) {
        int left = remaining_ms(line.deadline);
        wait_ms = wait_ms < 0 ? left : std::min(wait_ms, left);
      }
      writing = !outbox_.empty() && failure_.empty();
    }
    // to_child_ is closed only once this thread has ended.
    pollfd fds[3] = {{from_child_, POLLIN, 0}, {wake_read_, POLLIN, 0}, {writing ? to_child_ : -1, POLLOUT, 0}};
    int ready = ::poll(fds, 3, wait_ms);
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
        std::size_t newline = buffer.find('\n', start);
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
        }
        start = newline + 1;
      }
      buffer.erase(0, start);
      if (buffer.size() > max_message_bytes_) {
        fail_all("MCP server sent a message larger than " + std::to_string(max_message_bytes_) + " bytes");
        return;
      }
      if (at_end) {
        fail_all(exit_description());
        return;
      }
    }
    if (writing) flush_outbox();
    expire_overdue();
  }
  flush_outbox();  // the session ends: what the server takes at once still goes out
}

std::string StdioTransport::exit_description() {
  // The output usually closes just before the process ends; give it a moment to report a status.
  auto deadline = Clock::now() + std::chrono::milliseconds(200);
  while (!try_reap() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::lock_guard<std::mutex> lock(child_mutex_);
  if (reaped_ && WIFEXITED(exit_status_)) {
    return "MCP server process '" + program_ + "' exited with status " + std::to_string(WEXITSTATUS(exit_status_));
  }
  if (reaped_ && WIFSIGNALED(exit_status_)) {
    return "MCP server process '" + program_ + "' was ended by signal " + std::to_string(WTERMSIG(exit_status_));
  }
  return "MCP server process '" + program_ + "' closed its output";
}

void StdioTransport::handle_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find_first_not_of(" \t") == std::string_view::npos) return;
  json message = parse_json(line, false);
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
  const json reply = reply_to_server_request(message);
  try {
    queue_line(reply.dump(-1, ' ', false, json::error_handler_t::replace) + "\n", Clock::now() + kExitGrace);
  } catch (const MCPError&) {
    // The stream can no longer be used.
  }
}

void StdioTransport::expire_overdue() {
  std::vector<std::pair<std::int64_t, Pending>> overdue;
  std::vector<bool> sent;  // whether the server saw the request, for each overdue one
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Clock::time_point now = Clock::now();
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.deadline <= now) {
        sent.push_back(!drop_unsent_line(it->first));
        overdue.emplace_back(it->first, std::move(it->second));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (std::size_t i = 0; i < overdue.size(); ++i) {
    auto& [key, pending] = overdue[i];
    pending.done(std::make_exception_ptr(MCPError(pending.method + ": no reply from the MCP server within " +
                                                  std::to_string(timeout_.count()) + " ms")),
                 json());
    if (!sent[i]) continue;
    // Tell the server to stop working on it.
    try {
      queue_line(cancelled_notification(key, "timed out").dump() + "\n", Clock::now() + kExitGrace);
    } catch (const MCPError&) {
    }
  }
}

void StdioTransport::fail_all(const std::string& reason) {
  std::map<std::int64_t, Pending> failed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failure_.empty()) failure_ = reason;
    failed.swap(pending_);
    outbox_.clear();
  }
  for (auto& [key, pending] : failed) {
    pending.done(std::make_exception_ptr(MCPError(pending.method + ": " + reason)), json());
  }
}

}  // namespace quillmar::mcp
