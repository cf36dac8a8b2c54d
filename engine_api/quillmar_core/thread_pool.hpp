#pragma once
// A fixed set of threads running one asio io_context. Construction starts every thread or none:
// when a thread cannot be started, the ones already started are stopped and joined and the
// constructor throws, so a failed start never leaves threads behind or waits on them for ever.
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace quillmar {

class ThreadPool {
 public:
  using executor_type = asio::io_context::executor_type;

  // Starts `threads` threads (at most kMaxPoolSize: std::invalid_argument above it). A thread that
  // cannot be started throws std::system_error.
  explicit ThreadPool(std::size_t threads);
  ~ThreadPool();  // join()
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  executor_type get_executor() noexcept { return io_.get_executor(); }
  std::size_t size() const noexcept { return size_; }
  // Abandons the work not yet started: the threads end after the handlers they are running.
  void stop();
  // Lets the threads finish the queued work and joins them. Idempotent; a pool thread calling it
  // (as the last owner) is detached instead of joined.
  void join();

 private:
  asio::io_context io_;
  asio::executor_work_guard<executor_type> work_;
  std::vector<std::thread> threads_;
  const std::size_t size_;
  std::mutex join_mutex_;  // join() may be called from several threads at once
};

}  // namespace quillmar
