#include "quillmar_core/thread_pool.hpp"

#include <stdexcept>
#include <string>
#include <system_error>

#include "quillmar_core/pool_size.hpp"

namespace quillmar {

void check_pool_size(std::size_t n, const char* what) {
  if (n > kMaxPoolSize)
    throw std::invalid_argument(std::string(what) + " must be at most " + std::to_string(kMaxPoolSize) + ", not " +
                                std::to_string(n));
}

ThreadPool::ThreadPool(std::size_t threads) : work_(asio::make_work_guard(io_)), size_(threads) {
  check_pool_size(threads, "the number of threads");
  threads_.reserve(threads);
  try {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  } catch (const std::system_error& e) {
    const std::size_t started = threads_.size();
    io_.stop();
    join();
    throw std::system_error(e.code(), "cannot start " + std::to_string(threads) + " threads (" +
                                          std::to_string(started) + " started and stopped again)");
  }
}

ThreadPool::~ThreadPool() { join(); }

void ThreadPool::stop() { io_.stop(); }

void ThreadPool::join() {
  std::lock_guard lock(join_mutex_);
  work_.reset();
  for (auto& thread : threads_) {
    if (!thread.joinable()) continue;
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

}  // namespace quillmar
