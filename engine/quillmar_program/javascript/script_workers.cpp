// The host's side of the script phase: a pool of worker processes, the exchange with one, and the
// backstop that ends a worker past its deadline.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics.hpp"
#include "javascript/script_worker.hpp"
#include "javascript/worker_protocol.hpp"
#include "quillmar_core/thread_pool.hpp"

namespace quillmar::program::javascript {
namespace {

using Clock = std::chrono::steady_clock;
using worker::Io;

constexpr const char* kWorkerName = "quillmar-js-worker";
constexpr std::size_t kMaxIdleWorkers = 8;
constexpr auto kIdleLife = std::chrono::seconds(10);

// Compiles that run at once, each in a worker (up to the script's memory limit several times over):
// twice the machine's threads, between 8 and 64. Others wait for one to come free.
std::size_t default_worker_limit() {
  return std::clamp<std::size_t>(2 * std::thread::hardware_concurrency(), 8, 64);
}

// The worker executable: next to the library or module that holds this code (an installed package);
// in a build tree with tests, where the build made it.
const std::string& worker_path() {
  static const std::string path = [] {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&run_in_script_worker), &info) != 0 && info.dli_fname) {
      std::string candidate = info.dli_fname;
      const std::size_t slash = candidate.rfind('/');
      candidate = (slash == std::string::npos ? std::string() : candidate.substr(0, slash + 1)) + kWorkerName;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
#ifdef QUILLMAR_JS_WORKER_BUILD_PATH
    if (::access(QUILLMAR_JS_WORKER_BUILD_PATH, X_OK) == 0) return std::string(QUILLMAR_JS_WORKER_BUILD_PATH);
#endif
    return std::string();
  }();
  return path;
}

struct Worker {
  pid_t pid = -1;
  int pidfd = -1;               // signals reach this process only, even after something else reaped it
  int fd = -1;                  // the host's end of the worker's socket
  bool ended_for_exit = false;  // end_script_workers killed it while it compiled
};

// Starts a worker: its standard input is its end of a socket pair, its output goes nowhere, it gets
// no other descriptor, default signal handling and a process group of its own (a terminal's Ctrl-C
// is for the host).
std::unique_ptr<Worker> spawn_worker() {
  const std::string& path = worker_path();
  if (path.empty())
    throw std::runtime_error(std::string("program compiler: the JavaScript worker executable ") + kWorkerName +
                             " is missing next to the engine library");
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    throw std::runtime_error(std::string("program compiler: cannot make a socket for a JavaScript worker: ") +
                             std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  std::string program = path;
  char serve[] = "--serve";
  char* argv[] = {program.data(), serve, nullptr};
  // An environment of its own: the script has no use for the host's (nor for its secrets); only the
  // sanitizers' options go along.
  std::vector<std::string> settings;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) settings.push_back(std::string(name) + "=" + value);
  std::vector<char*> env;
  for (auto& setting : settings) env.push_back(setting.data());
  env.push_back(nullptr);
  auto made = std::make_unique<Worker>();
  const int error = ::posix_spawn(&made->pid, path.c_str(), &actions, &attributes, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(ends[1]);
  if (error != 0) {
    ::close(ends[0]);
    throw std::runtime_error("program compiler: cannot start the JavaScript worker " + path + ": " +
                             std::strerror(error));
  }
  made->fd = ends[0];
#ifdef SYS_pidfd_open
  made->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, made->pid, 0));  // close-on-exec
#endif
  return made;
}

void kill_worker(const Worker& w) {
#ifdef SYS_pidfd_send_signal
  if (w.pidfd >= 0) {
    ::syscall(SYS_pidfd_send_signal, w.pidfd, SIGKILL, nullptr, 0);
    return;
  }
#endif
  ::kill(w.pid, SIGKILL);
}

void close_fds(Worker& w) {
  for (int* fd : {&w.fd, &w.pidfd}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

// The wait status of a worker that has been ended or is ending; SIGKILL once `deadline` passes.
int reap(Worker& w, Clock::time_point deadline) {
  if (w.fd >= 0) ::close(w.fd);
  w.fd = -1;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(w.pid, &status, WNOHANG);
    if (done == w.pid || (done < 0 && errno != EINTR)) break;  // ECHILD: the process reaps its children itself
    if (done < 0) continue;
    if (Clock::now() >= deadline) {
      kill_worker(w);
      while (::waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    if (w.pidfd >= 0) {
      pollfd exited{w.pidfd, POLLIN, 0};  // readable once the process has ended
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      ::poll(&exited, 1, static_cast<int>(std::clamp<long long>(left + 1, 0, 1000)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  close_fds(w);
  return status;
}

// Whether an idle worker still waits for a request.
bool alive(const Worker& w) {
  pollfd ends[2] = {{w.fd, POLLRDHUP, 0}, {w.pidfd, POLLIN, 0}};
  if (::poll(ends, w.pidfd >= 0 ? 2 : 1, 0) <= 0) return true;
  return !(ends[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) && !(ends[1].revents & POLLIN);
}

void end_now(Worker& w) {
  kill_worker(w);
  reap(w, Clock::time_point::min());
}

// Workers of this process: those idle, kept for the next compile for a while, and those leased to a
// compile. A forked child keeps none of them; the process's exit ends them all.
class WorkerPool {
 public:
  static WorkerPool& instance() {
    static WorkerPool* const pool = [] {
      auto* made = new WorkerPool();  // never destroyed: compiles may run around static destruction
      pthread_atfork([] { instance().mutex_.lock(); }, [] { instance().mutex_.unlock(); },
                     [] { instance().abandon_in_child(); });
      return made;
    }();
    return *pool;
  }

  // An idle worker, or a new one while fewer than the limit are; otherwise waits for one until
  // `deadline`. Started with the lock held, so that no fork copies its socket before it is listed.
  std::unique_ptr<Worker> acquire(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (closed_) throw std::runtime_error("program compiler: the process is ending its JavaScript workers");
      std::unique_ptr<Worker> w;
      while (!w && busy_.size() < limit_ && !idle_.empty()) {
        w = std::move(idle_.back().worker);
        idle_.pop_back();
        if (!alive(*w)) {  // ended meanwhile (by another process): it never saw this compile
          end_now(*w);
          w.reset();
        }
      }
      if (!w && busy_.size() < limit_) w = spawn_worker();
      if (w) {
        busy_.push_back(w.get());
        return w;
      }
      if (Clock::now() >= deadline)
        throw std::runtime_error("program compiler: all " + std::to_string(limit_) +
                                 " JavaScript worker processes stayed busy for the compile's time limit");
      freed_->wait_until(lock, deadline);
    }
  }

  void set_limit(std::size_t workers) {
    {
      std::lock_guard lock(mutex_);
      limit_ = std::max<std::size_t>(workers, 1);
    }
    freed_->notify_all();
  }

  // A worker that answered: kept idle, or ended when enough are.
  void release(std::unique_ptr<Worker> w) {
    {
      std::lock_guard lock(mutex_);
      unlist(*w);
      if (closed_ || idle_.size() >= kMaxIdleWorkers) {
        end_now(*w);
      } else {
        idle_.push_back({std::move(w), Clock::now()});
        start_keeper();
      }
    }
    freed_->notify_one();
  }

  // Takes a leased worker off the list before its holder ends and reaps it (its place is free for
  // another); true when the exit killed it.
  bool forget(Worker& w) {
    bool for_exit = false;
    {
      std::lock_guard lock(mutex_);
      unlist(w);
      for_exit = w.ended_for_exit;
    }
    freed_->notify_one();
    return for_exit;
  }

  void end_all() {
    std::thread* keeper = nullptr;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      for (Worker* w : busy_) {
        kill_worker(*w);  // not reaped before forget() takes it off the list
        w->ended_for_exit = true;
      }
      for (auto& idle : idle_) end_now(*idle.worker);
      idle_.clear();
      keeper = keeper_;
      keeper_ = nullptr;
    }
    idle_changed_->notify_all();
    freed_->notify_all();
    if (keeper) {
      keeper->join();
      delete keeper;
    }
  }

 private:
  struct Idle {
    std::unique_ptr<Worker> worker;
    Clock::time_point since;
  };

  WorkerPool() : idle_changed_(new std::condition_variable()), freed_(new std::condition_variable()) {}

  void unlist(Worker& w) { busy_.erase(std::remove(busy_.begin(), busy_.end(), &w), busy_.end()); }

  // One thread ends idle workers as they expire, and itself when none is left. Lock held.
  void start_keeper() {
    if (keeper_running_) return;
    if (keeper_) {
      keeper_->join();  // finished: it cleared keeper_running_ and let the lock go for good
      delete keeper_;
      keeper_ = nullptr;
    }
    try {
      keeper_ = new std::thread(engine_thread_body([this] { keep(); }));
      keeper_running_ = true;
    } catch (...) {
      // No thread: the idle workers wait for the next compile or the exit.
    }
  }

  void keep() {
    std::unique_lock lock(mutex_);
    while (!closed_ && !idle_.empty()) {
      const Clock::time_point expiry = idle_.front().since + kIdleLife;
      if (Clock::now() >= expiry) {
        end_now(*idle_.front().worker);
        idle_.erase(idle_.begin());
        continue;
      }
      idle_changed_->wait_until(lock, expiry);
    }
    keeper_running_ = false;
  }

  // In a forked child (its only thread, the lock held since the parent's prepare): the parent's
  // workers are not the child's, and the keeper thread is not there. Their sockets are closed, so a
  // worker still sees its host go when the parent does; the rest is left as it is. Nothing is
  // allocated or freed: the lists and condition variables (the parent's may list waiters that are
  // not here) are made anew in place.
  void abandon_in_child() noexcept {
    for (auto& idle : idle_) close_fds(*idle.worker);
    for (Worker* w : busy_) close_fds(*w);
    new (&idle_) std::vector<Idle>();
    new (&busy_) std::vector<Worker*>();
    keeper_ = nullptr;
    keeper_running_ = false;
    new (idle_changed_) std::condition_variable();
    new (freed_) std::condition_variable();
    mutex_.unlock();
  }

  std::mutex mutex_;
  std::condition_variable* idle_changed_;
  std::condition_variable* freed_;  // a leased worker came back or ended
  std::vector<Idle> idle_;          // oldest first
  std::vector<Worker*> busy_;
  std::size_t limit_ = default_worker_limit();  // of those leased at once
  std::thread* keeper_ = nullptr;
  bool keeper_running_ = false;
  bool closed_ = false;
};

// A leased worker, ended and reaped unless it went back to the pool.
class Lease {
 public:
  explicit Lease(const ScriptLimits& limits) : worker_(WorkerPool::instance().acquire(limits.deadline)) {}
  ~Lease() {
    if (!worker_) return;
    WorkerPool::instance().forget(*worker_);
    reap(*worker_, Clock::time_point::min());
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  int fd() const { return worker_->fd; }

  void give_back() { WorkerPool::instance().release(std::move(worker_)); }

  // Ends the worker (SIGKILL once `deadline` has passed) and returns its wait status; throws when
  // the process's exit ended it.
  int end(Clock::time_point deadline) {
    std::unique_ptr<Worker> w = std::move(worker_);
    const bool for_exit = WorkerPool::instance().forget(*w);
    const int status = reap(*w, deadline);
    if (for_exit) throw std::runtime_error("program compiler: the process ended the JavaScript worker");
    return status;
  }

 private:
  std::unique_ptr<Worker> worker_;
};

ScriptResult failed(const std::string& source_id, const char* code, std::string message, json witness) {
  ScriptResult result;
  result.diagnostics.push_back(error_diagnostic(code, detail::kPhaseScript, source_id, source_id,
                                                std::move(message), std::move(witness)));
  return result;
}

ScriptResult time_limit(const std::string& source_id, const ScriptLimits& limits) {
  return failed(source_id, "JS_LIMIT_TIME", "the script ran longer than " + std::to_string(limits.time_ms) + " ms",
                json{{"limit_ms", limits.time_ms}});
}

ScriptResult memory_limit(const std::string& source_id, const ScriptLimits& limits) {
  return failed(source_id, "JS_LIMIT_MEMORY",
                "the script needed more than " + std::to_string(limits.memory_bytes) + " bytes of memory",
                json{{"limit_bytes", limits.memory_bytes}});
}

ScriptResult engine_failed(const std::string& source_id, const std::string& why) {
  return failed(source_id, "JS_ENGINE_FAILED", "the JavaScript engine's worker process " + why, json());
}

// What a worker's end, without a reply, says about the script.
ScriptResult ended_without_reply(const std::string& source_id, const ScriptLimits& limits, int status) {
  if (WIFSIGNALED(status)) {
    const int signal_number = WTERMSIG(status);
    if (signal_number == SIGXCPU) return time_limit(source_id, limits);
    return engine_failed(source_id, "ended on signal " + std::to_string(signal_number));
  }
  return engine_failed(source_id, "exited with status " + std::to_string(WEXITSTATUS(status)));
}

ScriptResult exchange(const std::string& source_id, const std::string& text, const ScriptLimits& limits) {
  const Clock::time_point backstop = script_backstop(limits);
  Lease lease(limits);
  Io io = worker::write_all(lease.fd(), worker::encode_request_head(source_id, text.size(), limits), backstop);
  if (io == Io::Done) io = worker::write_all(lease.fd(), text, backstop);
  worker::Reply reply;
  reply.state = io == Io::Late ? worker::Reply::State::Late : worker::Reply::State::Closed;
  if (io == Io::Done) reply = worker::read_reply(lease.fd(), limits, backstop);
  switch (reply.state) {
    case worker::Reply::State::Late:
      lease.end(Clock::time_point::min());  // the backstop: the script's work ends with its process
      return time_limit(source_id, limits);
    case worker::Reply::State::Closed:
      return ended_without_reply(source_id, limits, lease.end(backstop));
    case worker::Reply::State::Malformed:
      lease.end(Clock::time_point::min());
      return engine_failed(source_id, "sent a malformed reply");
    case worker::Reply::State::Done:
      break;
  }
  if (reply.kind == static_cast<std::uint32_t>(worker::ReplyKind::OutOfMemory)) {
    lease.end(Clock::time_point::min());
    return memory_limit(source_id, limits);
  }
  if (reply.kind == static_cast<std::uint32_t>(worker::ReplyKind::NoThread)) {
    lease.end(Clock::time_point::min());  // one process fewer for a process that is short of them
    throw std::runtime_error("program compiler: cannot start the script thread in its worker process");
  }
  std::optional<ScriptResult> result;
  if (reply.kind == static_cast<std::uint32_t>(worker::ReplyKind::Result))
    result = worker::decode_result(std::move(reply.body), source_id, limits);
  if (!result) {
    lease.end(Clock::time_point::min());
    return engine_failed(source_id, "sent a malformed reply");
  }
  lease.give_back();
  return std::move(*result);
}

}  // namespace

Clock::time_point script_backstop(const ScriptLimits& limits) {
  // A quarter of the limit, between 100 ms and 2 s: the script's own stop, its freed runtime and its
  // reply come first on any machine that is not badly overloaded.
  const auto margin = std::chrono::milliseconds(
      std::clamp<std::uint64_t>(limits.time_ms / 4, 100, 2000));
  return limits.deadline >= Clock::time_point::max() - margin ? Clock::time_point::max() : limits.deadline + margin;
}

ScriptResult run_in_script_worker(const std::string& source_id, const std::string& text, const ScriptLimits& limits,
                                  const BlockingSection& section) {
  ScriptResult result;
  const std::function<void()> wait = [&] { result = exchange(source_id, text, limits); };
  if (section) {
    section(wait);
  } else {
    wait();
  }
  return result;
}

}  // namespace quillmar::program::javascript

namespace quillmar::program {

void end_script_workers() { javascript::WorkerPool::instance().end_all(); }

void set_script_worker_limit(std::size_t workers) { javascript::WorkerPool::instance().set_limit(workers); }

}  // namespace quillmar::program
