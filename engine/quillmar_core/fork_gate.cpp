#include "quillmar_core/fork_gate.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#include <thread>
#include <vector>

#include "fork_gate_internal.hpp"
#include "quillmar_core/library_calls.hpp"

namespace quillmar {
namespace {

std::atomic<std::uint64_t> forks{0};

// Never destroyed: the gate may be entered around static destruction.
struct Gate {
  std::atomic<std::size_t> inside{0};  // threads inside the gate
  std::atomic<bool> forking{false};
  std::mutex fork;                      // held by a fork from its prepare step to its end
  std::vector<ForkQuiescer> quiescers;  // guarded by `fork`
};

Gate& gate() {
  static Gate* const made = new Gate();
  return *made;
}

thread_local unsigned depth = 0;  // gate entries open on this thread, counting nested ones

// The calling thread's own entry, when it forks from inside the gate.
std::size_t own_entries() noexcept { return depth > 0 ? 1 : 0; }

void prepare() {
  Gate& g = gate();
  g.fork.lock();
  g.forking.store(true);
  // Threads inside only work on memory or call a library, and leave soon. A fork is rare; polling
  // keeps the gate's own path to two atomic operations.
  for (int spins = 0; g.inside.load() > own_entries(); ++spins) {
    if (spins < 64) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  for (const ForkQuiescer& quiescer : g.quiescers) quiescer.prepare();
}

void in_parent() {
  Gate& g = gate();
  for (auto it = g.quiescers.rbegin(); it != g.quiescers.rend(); ++it) it->parent();
  g.forking.store(false);
  g.fork.unlock();
}

void in_child() {
  forks.fetch_add(1);
  Gate& g = gate();
  g.inside.store(own_entries());
  g.forking.store(false);  // the child's only thread: its steps may call the libraries
  for (auto it = g.quiescers.rbegin(); it != g.quiescers.rend(); ++it) it->child();
  g.fork.unlock();
}

// Installed when the library is loaded, before every handler that singletons install on first use:
// prepare handlers run newest first, so theirs have run, and their mutexes are the fork's, by the
// time this one waits for the threads inside. A thread inside therefore never waits for the fork
// while holding such a mutex that the fork would wait for next.
const bool kInstalled = [] {
  gate();
  return pthread_atfork(&prepare, &in_parent, &in_child) == 0;
}();

long futex(std::atomic<std::uint32_t>* word, int op, std::uint32_t value, const timespec* until) noexcept {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op, value, until, nullptr,
                   FUTEX_BITSET_MATCH_ANY);
}

}  // namespace

namespace fork_gate_internal {

void enter() noexcept {
  (void)kInstalled;
  if (depth++ > 0) return;
  Gate& g = gate();
  for (;;) {
    g.inside.fetch_add(1);
    if (!g.forking.load()) return;
    g.inside.fetch_sub(1);  // a fork is waiting for the threads inside: it goes first
    std::lock_guard wait_for_the_fork(g.fork);
  }
}

void leave() noexcept {
  if (--depth == 0) gate().inside.fetch_sub(1);
}

unsigned leave_all() noexcept {
  const unsigned held = depth;
  if (held > 0) {
    depth = 1;
    leave();
  }
  return held;
}

void enter_again(unsigned held) noexcept {
  if (held == 0) return;
  enter();
  depth = held;
}

unsigned depth_now() noexcept { return depth; }

}  // namespace fork_gate_internal

std::uint64_t fork_generation() noexcept { return forks.load(std::memory_order_acquire); }

ForkGate::ForkGate() noexcept { fork_gate_internal::enter(); }

ForkGate::~ForkGate() { fork_gate_internal::leave(); }

void ForkSafeMutex::lock() noexcept {
  fork_gate_internal::enter();
  mutex_.lock();
}

bool ForkSafeMutex::try_lock() noexcept {
  fork_gate_internal::enter();
  if (mutex_.try_lock()) return true;
  fork_gate_internal::leave();
  return false;
}

void ForkSafeMutex::unlock() noexcept {
  mutex_.unlock();
  fork_gate_internal::leave();
}

void ForkSafeSharedMutex::lock() noexcept {
  fork_gate_internal::enter();
  pthread_rwlock_wrlock(&lock_);
}

void ForkSafeSharedMutex::unlock() noexcept {
  pthread_rwlock_unlock(&lock_);
  fork_gate_internal::leave();
}

void ForkSafeSharedMutex::lock_shared() noexcept {
  fork_gate_internal::enter();
  pthread_rwlock_rdlock(&lock_);
}

void ForkSafeSharedMutex::unlock_shared() noexcept {
  pthread_rwlock_unlock(&lock_);
  fork_gate_internal::leave();
}

void ForkSafeConditionVariable::notify_one() noexcept {
  sequence_.fetch_add(1);
  if (waiters_.load() > 0) futex(&sequence_, FUTEX_WAKE_PRIVATE, 1, nullptr);
}

void ForkSafeConditionVariable::notify_all() noexcept {
  sequence_.fetch_add(1);
  if (waiters_.load() > 0) futex(&sequence_, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
}

void ForkSafeConditionVariable::wait_until_steady(std::unique_lock<ForkSafeMutex>& lock,
                                                  const std::chrono::steady_clock::time_point* until) noexcept {
  const std::uint32_t seen = sequence_.load();
  timespec deadline{};
  if (until != nullptr) {
    const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(until->time_since_epoch()).count();
    if (since_epoch <= 0) return;
    deadline.tv_sec = static_cast<time_t>(since_epoch / 1000000000);
    deadline.tv_nsec = static_cast<long>(since_epoch % 1000000000);
  }
  waiters_.fetch_add(1);
  lock.unlock();
  // The steady clock is CLOCK_MONOTONIC, the bitset wait's clock when FUTEX_CLOCK_REALTIME is absent.
  futex(&sequence_, FUTEX_WAIT_BITSET_PRIVATE, seen, until != nullptr ? &deadline : nullptr);
  waiters_.fetch_sub(1);
  lock.lock();
}

void add_fork_quiescer(ForkQuiescer quiescer) {
  Gate& g = gate();
  std::lock_guard lock(g.fork);
  g.quiescers.push_back(quiescer);
}

}  // namespace quillmar
