#pragma once
// A host may keep a lock of its own on the threads that call the engine (the Python bindings: the
// interpreter lock), which threads the engine starts take too whenever they call back into the host.
// A thread holding it must never block on such a thread: engine code that joins a thread, or waits
// for work other threads finish, lets the host's lock go for the wait through HostLockReleased, and
// the host takes it back afterwards.
namespace quillmar {

struct HostLock {
  // Lets the lock go when the calling thread holds it and returns what `take_back` needs; null when
  // the thread does not hold it.
  void* (*let_go)() noexcept = nullptr;
  // Takes the lock back on the thread that let it go.
  void (*take_back)(void* released) noexcept = nullptr;
};

// Installs the host's lock. Called once, before the engine runs; without it the scopes do nothing.
void set_host_lock(HostLock lock) noexcept;

// The host's lock is let go while this lives, when the calling thread holds it.
class HostLockReleased {
 public:
  HostLockReleased() noexcept;
  ~HostLockReleased();
  HostLockReleased(const HostLockReleased&) = delete;
  HostLockReleased& operator=(const HostLockReleased&) = delete;

 private:
  void* released_ = nullptr;
};

}  // namespace quillmar
