#include "quillmar_core/thread_pool.hpp"

#include <cxxabi.h>
#include <openssl/crypto.h>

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

// Initial-exec: the library's thread-local block is then placed in static TLS when the library is
// loaded (or loading fails), so no thread of the process, Python's included, has it allocated
// lazily at its first use, where a failed allocation ends the process.
namespace {
[[gnu::tls_model("initial-exec")]] thread_local bool prepared = false;
[[gnu::tls_model("initial-exec")]] thread_local bool serving_io = false;
}  // namespace

bool serves_io_context() noexcept { return serving_io; }

void prepare_thread_locals() noexcept {
  if (prepared) return;
  prepared = true;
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
      for (std::size_t i = 0; i < count; ++i) threads.emplace_back([this] { serve_io_context(io); });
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
