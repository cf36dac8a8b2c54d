// The worker process's side of the script phase: one request at a time, each script on a thread of
// its own with the sandbox's stack, under process limits that hold even if the host is gone.
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <new>

#include "javascript/script_worker.hpp"
#include "javascript/worker_confinement.hpp"
#include "javascript/worker_protocol.hpp"

namespace quillmar::program::javascript {
namespace {

using worker::Io;

constexpr int kHostGone = 0;
constexpr int kBadRequest = 2;
constexpr int kEngineFailed = 3;
constexpr std::uint64_t kMaxRequestBytes = std::uint64_t{1} << 30;
constexpr std::size_t kKeptFreeBytes = 4u << 20;
constexpr std::size_t kWatcherStack = 256u << 10;  // the thread that ends the process with its host

#ifdef __SANITIZE_ADDRESS__
constexpr bool kLimitAddressSpace = false;  // the sanitizer reserves terabytes of shadow memory
#else
constexpr bool kLimitAddressSpace = true;
#endif

// Ends the process as soon as the host closes its end of the socket or goes away, also while a
// script runs (the main thread is then waiting for it). False when no thread could be started: the
// worker still ends when the host's end closes while it waits for a request.
bool end_with_the_host(int fd) {
  static int watched;
  watched = fd;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kWatcherStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int started = pthread_create(
      &thread, &attr,
      [](void*) -> void* {
        for (;;) {
          pollfd entry{watched, POLLRDHUP, 0};
          if (::poll(&entry, 1, -1) > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) _exit(kHostGone);
        }
      },
      nullptr);
  pthread_attr_destroy(&attr);
  return started == 0;
}

// What the process maps, followed without /proc once the process is confined: what it mapped when it
// began to serve, what the allocator took since, and the stacks of the two threads it starts.
class AddressSpace {
 public:
  AddressSpace() : at_start_(mapped_now()), allocator_at_start_(allocator_bytes()) {}

  std::uint64_t bytes() const {
    const std::uint64_t allocator = allocator_bytes();
    const std::uint64_t grown = allocator > allocator_at_start_ ? allocator - allocator_at_start_ : 0;
    return at_start_ + grown + kScriptThreadStack + kWatcherStack + 2 * page_size();
  }

 private:
  static std::uint64_t page_size() { return static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)); }

  static std::uint64_t mapped_now() {
    unsigned long pages = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    return static_cast<std::uint64_t>(pages) * page_size();
  }

  // The heap's pages and the large blocks mapped apart (the process has one heap: M_ARENA_MAX).
  static std::uint64_t allocator_bytes() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<std::uint64_t>(info.arena) + static_cast<std::uint64_t>(info.hblkhd);
  }

  std::uint64_t at_start_;
  std::uint64_t allocator_at_start_;
};

// The process's own limits for one script: CPU time past the time limit (SIGXCPU ends the process
// should the host not), and address space for what the script's limits let it hold.
void limit_process(const ScriptLimits& limits, const AddressSpace& mapped) {
  constexpr std::uint64_t kHuge = std::uint64_t{1} << 40;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const std::uint64_t used_s = static_cast<std::uint64_t>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + 1;
  rlimit cpu{};
  if (getrlimit(RLIMIT_CPU, &cpu) == 0) {
    const std::uint64_t allowed = used_s + std::min(limits.time_ms, kHuge) * 3 / 2000 + 2;
    cpu.rlim_cur = cpu.rlim_max == RLIM_INFINITY ? allowed : std::min<rlim_t>(allowed, cpu.rlim_max);
    setrlimit(RLIMIT_CPU, &cpu);
  }
  if (!kLimitAddressSpace) return;
  rlimit space{};
  if (getrlimit(RLIMIT_AS, &space) == 0) {
    // The script's heap, the document as text and as values several times over, the thread stacks.
    const std::uint64_t allowed = mapped.bytes() + 4 * std::min(limits.memory_bytes, kHuge) +
                                  32 * std::min(limits.output_bytes, kHuge) + (256u << 20);
    space.rlim_cur = space.rlim_max == RLIM_INFINITY ? allowed : std::min<rlim_t>(allowed, space.rlim_max);
    setrlimit(RLIMIT_AS, &space);
  }
}

enum class Outcome { Result, OutOfMemory, NoThread, Failed };

// Runs the script on a thread with the sandbox's stack; past the deadline the wait asks the script
// to stop at its next check.
Outcome run_script(const worker::Request& request, ScriptResult& result) {
  struct Job {
    const worker::Request* request;
    ScriptResult* result;
    ScriptWatch watch;
    Outcome outcome = Outcome::Result;
  } job{&request, &result, {}, Outcome::Result};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return Outcome::NoThread;
  pthread_attr_setstacksize(&attr, kScriptThreadStack);
  pthread_t thread;
  const int started = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        auto* j = static_cast<Job*>(arg);
        try {
          *j->result = run_authoring_script(j->request->source_id, j->request->text, j->request->limits, j->watch);
        } catch (const std::bad_alloc&) {
          j->outcome = Outcome::OutOfMemory;
        } catch (...) {
          j->outcome = Outcome::Failed;
        }
        j->watch.finish();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (started != 0) return Outcome::NoThread;
  job.watch.wait(request.limits.deadline);
  pthread_join(thread, nullptr);
  return job.outcome;
}

}  // namespace

int serve_script_requests(int fd) {
#ifdef SYS_close_range
  // The host's spawn closes them already where the C library can; nothing else is this process's.
  if (fd <= STDERR_FILENO) ::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, 0);
#endif
  rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  mallopt(M_ARENA_MAX, 1);  // one heap: the address-space limit then counts no per-thread arenas
  const AddressSpace mapped;  // reads /proc, which the confinement closes
  confine_script_worker(fd);
  bool watching = false;
  const auto forever = worker::Clock::time_point::max();
  for (;;) {
    if (!watching) watching = end_with_the_host(fd);
    char head[worker::kHeaderBytes];
    if (worker::read_exact(fd, head, sizeof head, forever) != Io::Done) return kHostGone;
    const worker::Header header = worker::decode_header(head);
    if (header.magic != worker::kRequestMagic || header.length > kMaxRequestBytes) return kBadRequest;
    std::optional<worker::Request> request;
    ScriptResult result;
    Outcome outcome = Outcome::Result;
    try {
      std::string body(header.length, '\0');
      if (worker::read_exact(fd, body.data(), body.size(), forever) != Io::Done) return kHostGone;
      request = worker::decode_request(std::move(body));
      if (!request) return kBadRequest;
      limit_process(request->limits, mapped);
      outcome = run_script(*request, result);
    } catch (const std::bad_alloc&) {
      outcome = Outcome::OutOfMemory;
    }
    if (outcome == Outcome::Failed) return kEngineFailed;
    request.reset();
    std::string reply;
    try {
      reply = outcome == Outcome::Result      ? worker::encode_result_reply(result, header.id)
              : outcome == Outcome::NoThread ? worker::encode_reply(worker::ReplyKind::NoThread, header.id)
                                              : worker::encode_reply(worker::ReplyKind::OutOfMemory, header.id);
    } catch (const std::bad_alloc&) {
      reply = worker::encode_reply(worker::ReplyKind::OutOfMemory, header.id);
    }
    result = ScriptResult();
    if (worker::write_all(fd, reply, forever) != Io::Done) return kHostGone;
    reply = std::string();
    // An idle worker keeps little of what a large script took; a small one's pages are reused as
    // they are (giving them back would cost the next compile their faults).
    if (mallinfo2().fordblks > kKeptFreeBytes) malloc_trim(0);
  }
}

}  // namespace quillmar::program::javascript
