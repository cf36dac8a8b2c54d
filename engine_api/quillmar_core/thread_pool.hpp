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
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <asio/io_context.hpp>

#include "quillmar_core/after_fork.hpp"

namespace quillmar {

// Joins `thread`, or detaches it when the calling thread is that thread (a thread cannot join
// itself). Does nothing to a thread that is not joinable. The host's lock is let go while it waits
// (quillmar_core/host_lock.hpp): every thread the engine joins goes through here.
void join_unless_self(std::thread& thread);

// Counts the calling thread, while it lives, as one the engine started. The engine's threads only
// serve the process's other threads and never keep it alive: when the last thread that is not the
// engine's ends in a process whose first thread has ended too (a child forked from a thread other
// than the main one, whose only thread returns), the process exits with status 0, as the C library
// ends a process whose last thread ended, instead of living on with the engine's idle threads. The
// count is checked as a thread that is not the engine's ends, and as an engine thread starts and
// ends, so that one starting or ending meanwhile is seen.
class EngineThread {
 public:
  EngineThread() noexcept;
  ~EngineThread();
  EngineThread(const EngineThread&) = delete;
  EngineThread& operator=(const EngineThread&) = delete;
};

// `body` as the body of a thread the engine starts.
template <class Body>
auto engine_thread_body(Body&& body) {
  return [body = std::forward<Body>(body)]() mutable {
    EngineThread counted;
    body();
  };
}

// A thread the engine starts, running `body`; when none can be started (the process is out of
// threads or memory), std::system_error saying "cannot start <what>" and why.
template <class Body>
std::thread start_thread(const char* what, Body&& body) {
  try {
    return std::thread(engine_thread_body(std::forward<Body>(body)));
  } catch (const std::system_error& error) {
    throw std::system_error(error.code(), std::string("cannot start ") + what);
  }
}

// Makes the calling thread's thread-local storage of this library and of the C++ runtime exist now.
// Either may be allocated on first use (where no static TLS was left for them as the library
// loaded), and the C library ends the process when that allocation fails, as it may with memory
// exhausted when a thread throws its first exception. Every thread the engine starts calls it
// first, and so does every run on the thread that drives it; a thread that is not the engine's
// is watched from then on for its end (EngineThread).
void prepare_thread_locals() noexcept;

// Lets go, inside a LibraryCall (quillmar_core/library_calls.hpp), of what OpenSSL keeps for the
// calling thread (its random generators), which OpenSSL would otherwise do as the thread ends,
// taking its global locks where a fork could split them. The last thing a thread the engine starts
// does.
void end_thread_library_state() noexcept;

// Runs `io` on the calling thread until it stops, as the body of a thread that serves it (after
// prepare_thread_locals, and end_thread_library_state when it returns). A handler that lets an
// exception escape is abandoned and the thread goes on serving: handlers hand their failures to
// whoever awaits them, and an escaped one must not end the process.
void serve_io_context(asio::io_context& io);

// Whether the calling thread runs an io_context (serve_io_context): it serves the work of whatever
// runs are queued on it, so nothing should keep it waiting on one run's behalf.
bool serves_io_context() noexcept;

class ThreadPool {
 public:
  using executor_type = asio::io_context::executor_type;

  // Starts `threads` threads (at most kMaxPoolSize: std::invalid_argument above it). A thread that
  // cannot be started throws std::system_error ("cannot start 4 threads of <owner> (1 started and
  // stopped again)").
  explicit ThreadPool(std::size_t threads, const char* owner = "a thread pool");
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
  const char* const owner_;
  // Owned; null in a forked child until its first use.
  std::atomic<Threads*> threads_{nullptr};
  // Set in a forked child when the parent had begun joining: the child's threads then run nothing.
  bool retired_ = false;
  std::optional<AfterForkInChild> after_fork_;
};

}  // namespace quillmar
