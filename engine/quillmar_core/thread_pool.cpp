#include "quillmar_core/thread_pool.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>

#include "quillmar_core/host_lock.hpp"
#include "quillmar_core/library_calls.hpp"
#include "quillmar_core/pool_size.hpp"

namespace quillmar {

void check_pool_size(std::size_t n, const char* what) {
  if (n > kMaxPoolSize)
    throw std::invalid_argument(std::string(what) + " must be at most " + std::to_string(kMaxPoolSize) + ", not " +
                                std::to_string(n));
}

void join_unless_self(std::thread& thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    HostLockReleased unlocked;
    thread.join();
  }
}

namespace {

thread_local bool prepared = false;
thread_local bool engine_thread = false;
thread_local bool serving_io = false;
std::atomic<std::size_t> engine_threads{0};  // EngineThreads alive

// The threads of this process, as the kernel counts them; 0 when that cannot be read.
std::size_t process_threads() noexcept {
  const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[1024];
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return 0;
  text[got] = '\0';
  // The command name, in parentheses, may hold anything: fields are counted after its last ')'.
  const char* at = std::strrchr(text, ')');
  if (at == nullptr) return 0;
  for (int field = 2; field < 20; ++field) {  // num_threads is field 20
    at = std::strchr(at + 1, ' ');
    if (at == nullptr) return 0;
  }
  return static_cast<std::size_t>(std::strtoull(at + 1, nullptr, 10));
}

// Whether the process's first thread has ended while others go on: the kernel keeps it counted, as
// a zombie, until the last one ends.
bool first_thread_ended() noexcept {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(::getpid()));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[512];
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return false;
  text[got] = '\0';
  const char* at = std::strrchr(text, ')');
  return at != nullptr && at[1] == ' ' && at[2] == 'Z';
}

// Called by a thread about to end (an EngineThread already uncounted), or by an EngineThread that
// starts (counted, and so among the engine's threads either way): when every other thread of the
// process is the engine's, nothing is left for them to serve and the process ends as the C library
// ends one whose last thread ended. Only once the process's first thread is ending or has ended: a
// process whose first thread goes on (the main thread of every process that was not forked from
// another thread) is never ended here.
void exit_if_only_engine_threads_remain(bool caller_counted = false) noexcept {
  const std::size_t threads = process_threads();
  if (threads == 0) return;
  const std::size_t engine = engine_threads.load() - (caller_counted ? 1 : 0);
  const std::size_t others = threads - 1 - std::min(threads - 1, engine);
  const bool first = ::gettid() == ::getpid();
  if ((first && others == 0) || (!first && others == 1 && first_thread_ended())) std::exit(0);
}

void on_watched_thread_end(void*) { exit_if_only_engine_threads_remain(); }

pthread_key_t watched_threads_key() noexcept {
  static const pthread_key_t key = [] {
    pthread_key_t made{};
    return pthread_key_create(&made, &on_watched_thread_end) == 0 ? made : static_cast<pthread_key_t>(-1);
  }();
  return key;
}
const pthread_key_t kWatchedThreads = watched_threads_key();  // made as the library loads

// A forked child has only the thread that forked: the parent's engine threads are not counted there,
// and that thread is watched for its end whether or not it used the engine. A key of the first
// block is set with plain stores (glibc keeps the first 32 in the thread's descriptor), so the child
// handler allocates nothing.
void in_forked_child() {
  engine_threads.store(engine_thread ? 1 : 0);
  if (!engine_thread && kWatchedThreads < 32) pthread_setspecific(kWatchedThreads, &prepared);
}
const bool kCountsForks = pthread_atfork(nullptr, nullptr, &in_forked_child) == 0;

}  // namespace

bool serves_io_context() noexcept { return serving_io; }

EngineThread::EngineThread() noexcept {
  (void)kCountsForks;
  engine_thread = true;
  engine_threads.fetch_add(1);
  exit_if_only_engine_threads_remain(true);  // the others may have ended while it started
}

EngineThread::~EngineThread() {
  engine_threads.fetch_sub(1);
  exit_if_only_engine_threads_remain();
}

void prepare_thread_locals() noexcept {
  if (prepared) return;
  prepared = true;
  if (!engine_thread && kWatchedThreads != static_cast<pthread_key_t>(-1))
    pthread_setspecific(kWatchedThreads, &prepared);
  try {
    throw prepared;  // and the first exception the C++ runtime's
  } catch (bool) {
  }
}

void end_thread_library_state() noexcept {
  LibraryCall call;
  OPENSSL_thread_stop();
}

void serve_io_context(asio::io_context& io) {
  prepare_thread_locals();
  serving_io = true;
  for (;;) {
    try {
      io.run();
      end_thread_library_state();
      return;
    } catch (const abi::__forced_unwind&) {
      throw;  // a cancelled thread must unwind
    } catch (...) {
    }
  }
}

struct ThreadPool::Threads {
  Threads(std::size_t count, const char* owner) {
    threads.reserve(count);
    try {
      for (std::size_t i = 0; i < count; ++i) threads.emplace_back(engine_thread_body([this] { serve_io_context(io); }));
    } catch (const std::system_error& e) {
      const std::size_t started = threads.size();
      io.stop();
      join();
      throw std::system_error(e.code(), "cannot start " + std::to_string(count) + (count == 1 ? " thread" : " threads") +
                                            " of " + owner + " (" + std::to_string(started) +
                                            " started and stopped again)");
    }
  }

  void join() {
    HostLockReleased unlocked;  // another thread may be joining already
    std::lock_guard lock(join_mutex);
    joining = true;
    work.reset();
    for (auto& thread : threads) join_unless_self(thread);
  }

  asio::io_context io;
  asio::executor_work_guard<executor_type> work{asio::make_work_guard(io)};
  std::vector<std::thread> threads;
  std::mutex join_mutex;  // join() may be called from several threads at once
  std::atomic<bool> joining{false};
};

ThreadPool::ThreadPool(std::size_t threads, const char* owner) : size_(threads), owner_(owner) {
  check_pool_size(threads, "the number of threads");
  threads_.store(new Threads(threads, owner_));
  after_fork_.emplace([this] {
    // The parent's threads do not exist here; their context may be locked mid-operation.
    Threads* inherited = threads_.exchange(nullptr);
    if (inherited && inherited->joining.load()) retired_ = true;
  });
}

ThreadPool::~ThreadPool() {
  after_fork_.reset();
  join();
  delete threads_.load();
}

ThreadPool::Threads& ThreadPool::threads() {
  if (Threads* current = threads_.load(std::memory_order_acquire)) return *current;
  Threads* started = nullptr;
  without_fork([&] {
    started = threads_.load(std::memory_order_acquire);
    if (started) return;
    started = new Threads(retired_ ? 0 : size_, owner_);
    if (retired_) started->work.reset();
    threads_.store(started, std::memory_order_release);
  });
  return *started;
}

ThreadPool::executor_type ThreadPool::get_executor() { return threads().io.get_executor(); }

void ThreadPool::stop() {
  if (Threads* current = threads_.load(std::memory_order_acquire)) current->io.stop();
}

void ThreadPool::join() {
  if (Threads* current = threads_.load(std::memory_order_acquire)) current->join();
}

}  // namespace quillmar
