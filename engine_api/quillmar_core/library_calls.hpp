#pragma once
// Calls into libraries that keep process-wide locks of their own (SQLite's global and per-file
// mutexes, OpenSSL's algorithm, certificate and random-generator stores, libpq's) are made inside a
// LibraryCall, which is inside the fork gate (quillmar_core/fork_gate.hpp): a fork() waits, in a
// pthread_atfork prepare handler, until no thread is inside (threads about to enter wait until the
// fork has been made), so a forked child never finds such a lock held for the engine by a thread it
// does not have. Libraries whose locks code outside the
// engine may hold as well add a ForkQuiescer, whose prepare step takes those locks for the fork once
// the engine's calls have ended (quillmar_sqlite does, for SQLite's static mutexes).
//
// Inside a LibraryCall the thread only calls the library: it never waits for another thread, a
// lock of the engine's or the host's lock, so the fork's wait always ends. A library callback that
// waits (SQLite's busy handler) runs under a LibraryCallPause.
namespace quillmar {

class LibraryCall {
 public:
  LibraryCall() noexcept;
  ~LibraryCall();
  LibraryCall(const LibraryCall&) = delete;
  LibraryCall& operator=(const LibraryCall&) = delete;
};

// Inside a LibraryCall: lets a fork be made while it lives (the thread is out of the library, in a
// callback of ours that waits), and enters the call again when it ends. Outside one it does nothing.
// It leaves the gate whole: the thread must hold no ForkSafeMutex there.
class LibraryCallPause {
 public:
  LibraryCallPause() noexcept;
  ~LibraryCallPause();
  LibraryCallPause(const LibraryCallPause&) = delete;
  LibraryCallPause& operator=(const LibraryCallPause&) = delete;

 private:
  unsigned depth_;
};

// Steps run around every fork once no LibraryCall is in progress: `prepare` in the order they were
// added, `parent` and `child` in the reverse order. `child` runs in the child's only thread and may
// make library calls. None may fail.
struct ForkQuiescer {
  void (*prepare)() noexcept;
  void (*parent)() noexcept;
  void (*child)() noexcept;
};

// Adds `quiescer` for every later fork.
void add_fork_quiescer(ForkQuiescer quiescer);

}  // namespace quillmar
