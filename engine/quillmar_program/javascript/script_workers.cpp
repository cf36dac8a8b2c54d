// The host's side of the script phase: a pool of worker processes, the exchange with one, and the
// backstop that ends a worker past its deadline.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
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
#include "javascript/worker_shares.hpp"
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
const std::string& installed_worker_path() {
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

// A stand-in executable the tests put in the worker's place: written and read under the pool's lock
// (every spawn holds it).
std::string& stand_in_path() {
  static std::string* const path = new std::string();
  return *path;
}

std::string worker_path() { return stand_in_path().empty() ? installed_worker_path() : stand_in_path(); }

// The resource limits a process started now inherits from this one.
using ResourceLimits = std::array<rlimit, RLIM_NLIMITS>;

ResourceLimits current_limits() {
  ResourceLimits limits{};
  for (int resource = 0; resource < RLIM_NLIMITS; ++resource)
    if (::getrlimit(static_cast<__rlimit_resource>(resource), &limits[resource]) != 0) limits[resource] = rlimit{0, 0};
  return limits;
}

bool same_limits(const ResourceLimits& a, const ResourceLimits& b) {
  for (int resource = 0; resource < RLIM_NLIMITS; ++resource)
    if (a[resource].rlim_cur != b[resource].rlim_cur || a[resource].rlim_max != b[resource].rlim_max) return false;
  return true;
}

struct Worker {
  pid_t pid = -1;
  int pidfd = -1;               // signals reach this process only, even after something else reaped it
  int fd = -1;                  // the host's end of the worker's socket
  bool ended_for_exit = false;  // end_script_workers killed it while it compiled
  std::string owner;            // whose compiles it runs: it runs no other owner's
  bool pooled = false;          // it ran a compile before the one it runs now
  ResourceLimits limits{};      // the host's when it started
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

// How a worker ended, as far as the host can tell.
struct Ending {
  bool known = false;    // its wait status could be had
  int status = 0;
  bool by_host = false;  // the host killed it
};

// Whether this kernel keeps a process's wait status with its pidfds once the process is reaped
// (Linux 6.15 and later).
bool kernel_keeps_exit_status() {
  static const bool keeps = [] {
    utsname name{};
    unsigned major = 0, minor = 0;
    if (::uname(&name) != 0 || std::sscanf(name.release, "%u.%u", &major, &minor) != 2) return false;
    return major > 6 || (major == 6 && minor >= 15);
  }();
  return keeps;
}

// The wait status the kernel keeps with a pidfd once its process has been reaped (by a process that
// ignores SIGCHLD, or by another wait in it).
std::optional<int> status_kept_for(int pidfd) {
  struct PidfdInfo {
    std::uint64_t mask;
    std::uint64_t cgroupid;
    std::uint32_t ids[11];  // pid, tgid, ppid and the real, effective, saved and file user and group ids
    std::int32_t exit_code;
  };
  static_assert(sizeof(PidfdInfo) == 64, "the first size the kernel knows");
  constexpr std::uint64_t kInfoExit = 1u << 3;
  constexpr unsigned long kGetInfo = _IOWR(0xFF, 11, PidfdInfo);
  if (pidfd < 0) return std::nullopt;
  PidfdInfo info{};
  info.mask = kInfoExit;
  if (::ioctl(pidfd, kGetInfo, &info) != 0 || !(info.mask & kInfoExit)) return std::nullopt;
  return info.exit_code;
}

// The wait status of a worker that has been ended or is ending; SIGKILL once `deadline` passes. A
// host that ignores SIGCHLD (or reaps children itself) has its workers reaped for it: the status
// then comes from the pidfd, where the kernel keeps it, when `want_status` (not for a worker the
// host killed).
Ending reap(Worker& w, Clock::time_point deadline, bool want_status = false) {
  if (w.fd >= 0) ::close(w.fd);
  w.fd = -1;
  Ending ending;
  const auto reaped_elsewhere = [&] {
    if (!want_status || ending.by_host || !kernel_keeps_exit_status()) return;
    // The kernel records it as it releases the process, which a wait may see go a little before.
    for (auto pause = std::chrono::milliseconds(1); pause <= std::chrono::milliseconds(256); pause *= 2) {
      if (const std::optional<int> kept = status_kept_for(w.pidfd)) {
        ending.known = true;
        ending.status = *kept;
        return;
      }
      std::this_thread::sleep_for(pause);
    }
  };
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(w.pid, &status, WNOHANG);
    if (done == w.pid) {
      ending.known = true;
      ending.status = status;
      break;
    }
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) {  // ECHILD: reaped already
      reaped_elsewhere();
      break;
    }
    if (Clock::now() >= deadline) {
      kill_worker(w);
      ending.by_host = true;
      pid_t waited;
      while ((waited = ::waitpid(w.pid, &status, 0)) < 0 && errno == EINTR) {
      }
      if (waited == w.pid) {
        ending.known = true;
        ending.status = status;
      } else {
        reaped_elsewhere();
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
  return ending;
}

// Whether an idle worker still waits for a request, and has sent nothing meanwhile.
bool alive(const Worker& w) {
  pollfd ends[2] = {{w.fd, POLLIN | POLLRDHUP, 0}, {w.pidfd, POLLIN, 0}};
  if (::poll(ends, w.pidfd >= 0 ? 2 : 1, 0) <= 0) return true;
  return !(ends[0].revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) && !(ends[1].revents & POLLIN);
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

  // A worker for a compile of `owner` once the owner's share has a place for it (see WorkerShares),
  // waiting until `deadline`: an idle worker of the owner's, or a new one. Started with the lock held,
  // so that no fork copies its socket before it is listed.
  std::unique_ptr<Worker> acquire(const std::string& owner, Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (closed_) throw ending_workers();
    WorkerShares::Waiter waiter(owner);
    shares_.wait_for_place(waiter);
    while (!waiter.granted) {
      if (closed_ || Clock::now() >= deadline) {
        if (!shares_.give_up(waiter)) break;  // granted meanwhile
        if (closed_) throw ending_workers();
        throw std::runtime_error("program compiler: all " + std::to_string(shares_.held()) +
                                 " JavaScript worker processes stayed busy for the compile's time limit");
      }
      waiter.granted_cv.wait_until(lock, deadline);
    }
    if (closed_) {
      shares_.give_back(owner);
      throw ending_workers();
    }
    return fill_place(owner);
  }

  void set_limit(std::size_t workers) {
    std::lock_guard lock(mutex_);
    shares_.set_limit(workers);
  }

  // A worker that answered: kept idle for its owner's next compile. When enough are kept, the oldest
  // of the owner that keeps the most ends (one owner's compiles do not end another's idle workers).
  void release(std::unique_ptr<Worker> w) {
    std::lock_guard lock(mutex_);
    unlist(*w);
    shares_.give_back(w->owner);
    if (closed_) {
      end_now(*w);
      return;
    }
    w->pooled = true;
    idle_.push_back({std::move(w), Clock::now()});
    if (idle_.size() > kMaxIdleWorkers) {
      const auto kept_by = [&](const Idle& idle) {
        return std::count_if(idle_.begin(), idle_.end(),
                             [&](const Idle& other) { return other.worker->owner == idle.worker->owner; });
      };
      const auto oldest_of_most = std::max_element(
          idle_.begin(), idle_.end(), [&](const Idle& a, const Idle& b) { return kept_by(a) < kept_by(b); });
      end_now(*oldest_of_most->worker);
      idle_.erase(oldest_of_most);
    }
    start_keeper();
  }

  // Takes a leased worker off the list before its holder ends and reaps it (its place is free for
  // another); true when the exit killed it.
  bool forget(Worker& w) {
    std::lock_guard lock(mutex_);
    unlist(w);
    shares_.give_back(w.owner);
    return w.ended_for_exit;
  }

  // A new worker in the place of `old`, which its holder has ended (and reaps); throws, the place
  // given back, when none can be started or the exit ended `old`.
  std::unique_ptr<Worker> replace(Worker& old) {
    std::lock_guard lock(mutex_);
    unlist(old);
    if (closed_ || old.ended_for_exit) {
      shares_.give_back(old.owner);
      throw ending_workers();
    }
    return fill_place(old.owner);
  }

  // The tests' stand-in for the worker executable ("": the installed one); idle workers of the other
  // executable end.
  void use_executable(std::string path) {
    std::lock_guard lock(mutex_);
    stand_in_path() = std::move(path);
    for (auto& idle : idle_) end_now(*idle.worker);
    idle_.clear();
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
      shares_.wake_all();
    }
    idle_changed_->notify_all();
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

  WorkerPool() : idle_changed_(new std::condition_variable()), shares_(default_worker_limit()) {}

  static std::runtime_error ending_workers() {
    return std::runtime_error("program compiler: the process is ending its JavaScript workers");
  }

  void unlist(Worker& w) { busy_.erase(std::remove(busy_.begin(), busy_.end(), &w), busy_.end()); }

  // A worker for a place `owner` holds: its latest idle one (one that ended, sent something
  // unasked or started under other resource limits than the host's now is ended), or a new one.
  // Lock held; throws, the place given back, when no worker can be started.
  std::unique_ptr<Worker> fill_place(const std::string& owner) {
    try {
      busy_.reserve(busy_.size() + 1);
      std::unique_ptr<Worker> w;
      const ResourceLimits limits = current_limits();
      for (std::size_t i = idle_.size(); i-- > 0 && !w;) {
        if (idle_[i].worker->owner != owner) continue;
        w = std::move(idle_[i].worker);
        idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
        if (!alive(*w) || !same_limits(w->limits, limits)) {
          end_now(*w);
          w.reset();
        }
      }
      if (!w) {
        w = spawn_worker();
        w->owner = owner;
        w->limits = limits;
      }
      busy_.push_back(w.get());
      return w;
    } catch (...) {
      shares_.give_back(owner);
      throw;
    }
  }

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
    new (idle_changed_) std::condition_variable();  // the parent's may list waiters that are not here
    shares_.forget_all();
    mutex_.unlock();
  }

  std::mutex mutex_;
  std::condition_variable* idle_changed_;
  std::vector<Idle> idle_;  // oldest first
  std::vector<Worker*> busy_;
  WorkerShares shares_;     // the places of leased workers, by owner
  std::thread* keeper_ = nullptr;
  bool keeper_running_ = false;
  bool closed_ = false;
};

// A leased worker, ended and reaped unless it went back to the pool.
class Lease {
 public:
  Lease(const std::string& owner, const ScriptLimits& limits)
      : worker_(WorkerPool::instance().acquire(owner, limits.deadline)) {}
  ~Lease() {
    if (!worker_) return;
    WorkerPool::instance().forget(*worker_);
    reap(*worker_, Clock::time_point::min());
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  int fd() const { return worker_->fd; }
  bool pooled() const { return worker_->pooled; }

  void give_back() { WorkerPool::instance().release(std::move(worker_)); }

  // Ends the worker (SIGKILL once `deadline` has passed) and says how it ended; throws when the
  // process's exit ended it.
  Ending end(Clock::time_point deadline) {
    std::unique_ptr<Worker> w = std::move(worker_);
    const bool for_exit = WorkerPool::instance().forget(*w);
    const Ending ending = reap(*w, deadline, true);
    if (for_exit) throw std::runtime_error("program compiler: the process ended the JavaScript worker");
    return ending;
  }

  // Ends the worker and takes a new one in its place (see WorkerPool::replace).
  void renew() {
    std::unique_ptr<Worker> old = std::move(worker_);
    kill_worker(*old);
    try {
      worker_ = WorkerPool::instance().replace(*old);
    } catch (...) {
      reap(*old, Clock::time_point::min());
      throw;
    }
    reap(*old, Clock::time_point::min());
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
ScriptResult ended_without_reply(const std::string& source_id, const ScriptLimits& limits, const Ending& ending) {
  if (ending.by_host) return time_limit(source_id, limits);  // past the backstop
  if (!ending.known)
    return engine_failed(source_id, "ended without a reply (its exit status went to another wait of this process)");
  const int status = ending.status;
  if (WIFSIGNALED(status)) {
    const int signal_number = WTERMSIG(status);
    if (signal_number == SIGXCPU) return time_limit(source_id, limits);
    return engine_failed(source_id, "ended on signal " + std::to_string(signal_number));
  }
  return engine_failed(source_id, "exited with status " + std::to_string(WEXITSTATUS(status)));
}

// How long a pooled worker, which waits for requests, may take to read one: past it the worker
// (stopped from outside, or starved) is replaced and the script runs in a new one.
constexpr auto kTakeUpLimit = std::chrono::milliseconds(250);

std::uint64_t next_request_id() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

ScriptResult exchange(const std::string& source_id, const std::string& text, const ScriptLimits& given,
                      const std::string& owner) {
  ScriptLimits limits = given;
  Lease lease(owner, limits);
  std::uint64_t id = 0;
  for (;;) {
    id = next_request_id();
    const Clock::time_point sent = Clock::now();
    const Clock::time_point backstop = script_backstop(limits);
    const bool pooled = lease.pooled();
    const Io io = worker::deliver_request(lease.fd(), worker::encode_request_head(id, source_id, text.size(), limits),
                                          text, backstop, pooled ? Clock::duration(kTakeUpLimit) : Clock::duration::max());
    if (io == Io::Done) break;
    if (pooled) {
      // It never took the script up (it ended or stalled while idle): the script runs in a new
      // worker, the time lost not counted against it.
      lease.renew();
      const Clock::duration lost = Clock::now() - sent;
      if (limits.deadline < Clock::time_point::max() - lost) limits.deadline += lost;
      continue;
    }
    if (io == Io::Closed) return ended_without_reply(source_id, limits, lease.end(backstop));
    lease.end(Clock::time_point::min());
    return engine_failed(source_id, "did not take up the script before its time limit and margin had passed");
  }
  worker::Reply reply = worker::read_reply(lease.fd(), id, limits, script_backstop(limits));
  switch (reply.state) {
    case worker::Reply::State::Late:
      lease.end(Clock::time_point::min());  // the backstop: the script's work ends with its process
      return time_limit(source_id, limits);
    case worker::Reply::State::Closed:
      return ended_without_reply(source_id, limits, lease.end(script_backstop(limits)));
    case worker::Reply::State::Malformed:
      lease.end(Clock::time_point::min());
      return engine_failed(source_id, reply.why);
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
  const char* refused = "sent a malformed reply";
  std::optional<ScriptResult> result = worker::decode_result(std::move(reply.body), source_id, text, limits, &refused);
  if (!result) {
    lease.end(Clock::time_point::min());
    return engine_failed(source_id, refused);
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
                                  const std::string& owner, const BlockingSection& section) {
  ScriptResult result;
  const std::function<void()> wait = [&] { result = exchange(source_id, text, limits, owner); };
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

namespace javascript {

void use_script_worker_executable(std::string path) { WorkerPool::instance().use_executable(std::move(path)); }

}  // namespace javascript

}  // namespace quillmar::program
