#include "quillmar_core/library_calls.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace quillmar {
namespace {

// Never destroyed: library calls may be made around static destruction.
struct Gate {
  std::atomic<std::size_t> inside{0};  // threads inside a library call
  std::atomic<bool> forking{false};
  std::mutex fork;                     // held by a fork from its prepare step to its end
  std::vector<ForkQuiescer> quiescers;  // guarded by `fork`
};

Gate& gate() {
  static Gate* const made = new Gate();
  return *made;
}

thread_local unsigned depth = 0;  // LibraryCall scopes open on this thread, counting nested ones

void leave() noexcept { gate().inside.fetch_sub(1); }

void enter() noexcept {
  Gate& g = gate();
  for (;;) {
    g.inside.fetch_add(1);
    if (!g.forking.load()) return;
    leave();  // a fork is waiting for the calls in progress: it goes first
    std::lock_guard wait_for_the_fork(g.fork);
  }
}

// The calling thread's own call, when it forks from inside one.
std::size_t own_calls() noexcept { return depth > 0 ? 1 : 0; }

void prepare() {
  Gate& g = gate();
  g.fork.lock();
  g.forking.store(true);
  // Calls end soon: they only run library code. A fork is rare; polling keeps the calls' own path to
  // two atomic operations.
  for (int spins = 0; g.inside.load() > own_calls(); ++spins) {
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
  Gate& g = gate();
  g.inside.store(own_calls());
  g.forking.store(false);  // the child's only thread: its steps may call the libraries
  for (auto it = g.quiescers.rbegin(); it != g.quiescers.rend(); ++it) it->child();
  g.fork.unlock();
}

// Installed when the library is loaded, before every handler that singletons install on first use:
// prepare handlers run newest first, so theirs have run, and their mutexes are the fork's, by the
// time this one waits for the calls in progress. A call therefore never waits for the fork while
// holding such a mutex that the fork would wait for next.
const bool kInstalled = [] {
  gate();
  return pthread_atfork(&prepare, &in_parent, &in_child) == 0;
}();

}  // namespace

LibraryCall::LibraryCall() noexcept {
  (void)kInstalled;
  if (depth++ == 0) enter();
}

LibraryCall::~LibraryCall() {
  if (--depth == 0) leave();
}

LibraryCallPause::LibraryCallPause() noexcept : depth_(depth) {
  if (depth_ == 0) return;
  depth = 0;
  leave();
}

LibraryCallPause::~LibraryCallPause() {
  if (depth_ == 0) return;
  enter();
  depth = depth_;
}

void add_fork_quiescer(ForkQuiescer quiescer) {
  Gate& g = gate();
  std::lock_guard lock(g.fork);
  g.quiescers.push_back(quiescer);
}

}  // namespace quillmar
