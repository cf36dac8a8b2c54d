#pragma once
// A fixed set of threads running one asio io_context. Construction starts every thread or none:
// when a thread cannot be started, the ones already started are stopped and joined and the
// constructor throws, so a failed start never leaves threads behind or waits on them for ever.
// In a forked child the parent's threads and their context are abandoned (quillmar_core/after_fork.hpp);
// the child's first get_executor() starts threads of its own.
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>

#include <asio/io_context.hpp>

#include "quillmar_core/after_fork.hpp"

namespace quillmar {

// Joins `thread`, or detaches it when the calling thread is that thread (a thread cannot join
// itself). Does nothing to a thread that is not joinable.
void join_unless_self(std::thread& thread);

class ThreadPool {
 public:
  using executor_type = asio::io_context::executor_type;

  // Starts `threads` threads (at most kMaxPoolSize: std::invalid_argument above it). A thread that
  // cannot be started throws std::system_error.
  explicit ThreadPool(std::size_t threads);
  ~ThreadPool();  // join()
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Throws std::system_error when a forked child cannot start its threads.
  executor_type get_executor();
  std::size_t size() const noexcept { return size_; }
  // Abandons the work not yet started: the threads end after the handlers they are running.
  void stop();
  // Lets the threads finish the queued work and joins them. Idempotent; a pool thread calling it
  // (as the last owner) is detached instead of joined.
  void join();

 private:
  struct Threads;
  Threads& threads();

  const std::size_t size_;
  // Owned; null in a forked child until its first use.
  std::atomic<Threads*> threads_{nullptr};
  // Set in a forked child when the parent had begun joining: the child's threads then run nothing.
  bool retired_ = false;
  std::optional<AfterForkInChild> after_fork_;
};

}  // namespace quillmar
