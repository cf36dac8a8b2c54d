#pragma once
// A fork() made while another thread is half-way through changing engine state would give the child
// a copy of that state half-changed, and of its lock held by a thread the child does not have. Engine
// code that guards state shared between threads therefore does so inside the fork gate: a
// pthread_atfork prepare handler waits until no thread is inside (threads about to enter wait until
// the fork has been made), so a child finds every such lock free and what it guards whole.
//
// Inside the gate a thread only works on memory or calls a library (LibraryCall,
// quillmar_core/library_calls.hpp): it never waits for another thread's progress (a
// ForkSafeConditionVariable's wait leaves the gate), for a lock taken by a pthread_atfork prepare
// handler, or for the host's lock, so the fork's wait always ends. Nested entries only count once.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quillmar {

// Forks this process's line has gone through: incremented in each forked child, the only thing done
// there as the fork returns. State that belongs to the process that made it (threads, connections,
// sockets) is renewed lazily, on its first use in a child, by comparing the generation it was made in.
std::uint64_t fork_generation() noexcept;

// The gate itself: entered while it lives.
class ForkGate {
 public:
  ForkGate() noexcept;
  ~ForkGate();
  ForkGate(const ForkGate&) = delete;
  ForkGate& operator=(const ForkGate&) = delete;
};

// A mutex held only inside the fork gate: a forked child never finds it held by another thread.
// Lockable as std::mutex; its holder follows the gate's rules.
class ForkSafeMutex {
 public:
  ForkSafeMutex() = default;
  ForkSafeMutex(const ForkSafeMutex&) = delete;
  ForkSafeMutex& operator=(const ForkSafeMutex&) = delete;

  void lock() noexcept;
  bool try_lock() noexcept;
  void unlock() noexcept;

 private:
  std::mutex mutex_;
};

// A shared mutex held only inside the fork gate, for registries read far more often than written.
class ForkSafeSharedMutex {
 public:
  ForkSafeSharedMutex() = default;
  ForkSafeSharedMutex(const ForkSafeSharedMutex&) = delete;
  ForkSafeSharedMutex& operator=(const ForkSafeSharedMutex&) = delete;

  void lock() noexcept;
  void unlock() noexcept;
  void lock_shared() noexcept;
  void unlock_shared() noexcept;

 private:
  pthread_rwlock_t lock_ = PTHREAD_RWLOCK_INITIALIZER;
};

// A condition variable for a ForkSafeMutex. It keeps no lock of its own (a futex word), so waiters
// the parent had left nothing a child's notify could wait for; a wait leaves the fork gate (the
// thread must hold no other ForkSafeMutex then) and enters it again with the lock.
class ForkSafeConditionVariable {
 public:
  ForkSafeConditionVariable() = default;
  ForkSafeConditionVariable(const ForkSafeConditionVariable&) = delete;
  ForkSafeConditionVariable& operator=(const ForkSafeConditionVariable&) = delete;

  void notify_one() noexcept;
  void notify_all() noexcept;

  void wait(std::unique_lock<ForkSafeMutex>& lock) noexcept { wait_until_steady(lock, nullptr); }
  template <class Predicate>
  void wait(std::unique_lock<ForkSafeMutex>& lock, Predicate ready) {
    while (!ready()) wait(lock);
  }

  template <class Clock, class Duration>
  std::cv_status wait_until(std::unique_lock<ForkSafeMutex>& lock,
                            const std::chrono::time_point<Clock, Duration>& until) noexcept {
    const auto steady = std::chrono::steady_clock::now() + (until - Clock::now());
    wait_until_steady(lock, &steady);
    return Clock::now() < until ? std::cv_status::no_timeout : std::cv_status::timeout;
  }
  template <class Clock, class Duration, class Predicate>
  bool wait_until(std::unique_lock<ForkSafeMutex>& lock, const std::chrono::time_point<Clock, Duration>& until,
                  Predicate ready) {
    while (!ready())
      if (wait_until(lock, until) == std::cv_status::timeout) return ready();
    return true;
  }
  template <class Rep, class Period>
  std::cv_status wait_for(std::unique_lock<ForkSafeMutex>& lock, const std::chrono::duration<Rep, Period>& span) noexcept {
    return wait_until(lock, std::chrono::steady_clock::now() + span);
  }
  template <class Rep, class Period, class Predicate>
  bool wait_for(std::unique_lock<ForkSafeMutex>& lock, const std::chrono::duration<Rep, Period>& span, Predicate ready) {
    return wait_until(lock, std::chrono::steady_clock::now() + span, std::move(ready));
  }

 private:
  // Waits for a notification, a spurious wake, or `until` (none: no limit).
  void wait_until_steady(std::unique_lock<ForkSafeMutex>& lock,
                         const std::chrono::steady_clock::time_point* until) noexcept;

  std::atomic<std::uint32_t> sequence_{0};
  std::atomic<std::uint32_t> waiters_{0};
};

}  // namespace quillmar
