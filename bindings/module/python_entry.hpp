#pragma once
// How threads the engine runs (its pools, its I/O thread, the threads of synchronous runs with the
// lock released) enter Python, and how they stay out of it once the interpreter exits.
//
// The module's exit hook closes the entry first thing: from then on PythonLock refuses, so engine
// work fails its Python calls in C++ (InterpreterExiting) instead of reaching for the lock, and the
// hook waits for the threads already on their way to the lock. A thread that is still inside Python
// when the interpreter finalises (a tool polling past its run) is ended by CPython when it next
// waits for the lock (pthread_exit, which unwinds the stack). Engine frames (coroutines, catch-all
// handlers, noexcept functions, destructors that touch Python) cannot survive that unwinding, so
// such a thread stops where it entered Python instead: call_from_engine catches the unwinding right
// above CPython's frames, and PythonLock catches what started elsewhere, and the thread then waits
// for the process to end without touching anything again.
#include <chrono>
#include <new>
#include <stdexcept>
#include <utility>

#include "common.hpp"

namespace quillmar::pybind {

// The failure of a Python call that engine work makes once the interpreter is exiting.
class InterpreterExiting : public std::runtime_error {
 public:
  InterpreterExiting() : std::runtime_error("the interpreter is shutting down: Python code can no longer be called") {}
};

// How a thread fared on its way to the interpreter lock: through, or refused because the exit has
// begun or no Python thread state could be made for it (memory exhausted).
enum class EntryPassage { Passed, Closed, NoThreadState };

// The interpreter lock, taken by a thread that does not hold it (or held already, then nested).
// Once the exit has begun only the thread that runs it still takes it.
class PythonLock {
 public:
  // Throws InterpreterExiting once the exit has begun, std::bad_alloc when no Python thread state
  // can be made for a thread that has none.
  PythonLock();
  // Takes nothing once the exit has begun, or when no thread state can be made: check with `held()`.
  explicit PythonLock(std::nothrow_t) noexcept;
  ~PythonLock();
  PythonLock(const PythonLock&) = delete;
  PythonLock& operator=(const PythonLock&) = delete;

  bool held() const noexcept { return gil_ != nullptr; }
  // Keeps this thread's Python thread state after the lock is released (threads that enter
  // Python again and again), so later entries only take the lock.
  void keep_thread_state() noexcept;

 private:
  EntryPassage take() noexcept;
  py::gil_scoped_acquire* gil_ = nullptr;
  PyThreadState* state_ = nullptr;
  bool counted_ = false;
  alignas(py::gil_scoped_acquire) unsigned char storage_[sizeof(py::gil_scoped_acquire)];
};

// True once the module's exit hook has begun (or the interpreter finalises).
bool python_closed() noexcept;

// Closes the entry and waits, with the lock released, for the threads on their way to it, until
// `deadline` at the latest. Called by the exit hook with the lock held.
void close_python_entry(std::chrono::steady_clock::time_point deadline);

// Lets go of the lock on a thread that holds it, as py::gil_scoped_release does, but takes it back
// through the entry: once the exit has begun, a thread other than the exiting one never takes it
// back and waits for the process to end instead (CPython would end it in the attempt).
class LockReleased {
 public:
  LockReleased() noexcept;
  ~LockReleased();  // takes the lock back, or waits for the end of the process
  LockReleased(const LockReleased&) = delete;
  LockReleased& operator=(const LockReleased&) = delete;

 private:
  PyThreadState* saved_;
};

// Makes the interpreter lock the engine's host lock (quillmar_core/host_lock.hpp): engine code that
// joins a thread or waits for other threads' work lets it go meanwhile, whichever thread holds it (a
// deallocation dropping an engine, a binding that replaces a pool). Called once, at import.
void install_host_lock() noexcept;

// Keeps the calling thread's Python thread state from now until the thread ends, so that each later
// entry only takes the lock: for helper threads that call Python again and again. Takes the lock
// the first time on a thread; does nothing once the exit has begun.
void keep_thread_state_for_this_thread() noexcept;

// A thread that CPython ended while it ran Python: it waits, touching nothing, for the process to end.
[[noreturn]] void stop_this_thread() noexcept;

// callable(*args) in a frame of its own right above CPython's. Needs the lock (a PythonLock).
PyObject* call_stopping_at_exit(PyObject* callable, PyObject* args);

// callable(args...), for calls of user code from engine threads. Needs the lock.
template <typename... Args>
py::object call_from_engine(py::handle callable, Args&&... args) {
  py::tuple packed = py::make_tuple<py::return_value_policy::automatic_reference>(std::forward<Args>(args)...);
  PyObject* result = call_stopping_at_exit(callable.ptr(), packed.ptr());
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

}  // namespace quillmar::pybind
