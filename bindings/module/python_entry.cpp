#include "module/python_entry.hpp"

#include <cxxabi.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "quillmar_core/host_lock.hpp"

namespace quillmar::pybind {
namespace {

// The entry. Never destroyed: threads may pass it around static destruction. A fork holds the
// mutex; the child's threads on their way to the lock are the parent's, which it does not have.
struct Entry {
  std::mutex mutex;
  std::condition_variable settled;
  bool closed = false;
  std::thread::id closer;
  std::size_t entering = 0;  // threads between passing the entry and holding the lock
};

Entry& entry() {
  static Entry* const made = [] {
    auto* fresh = new Entry();
    pthread_atfork([] { entry().mutex.lock(); }, [] { entry().mutex.unlock(); },
                   [] {
                     entry().entering = 0;
                     entry().mutex.unlock();
                   });
    return fresh;
  }();
  return *made;
}

// Passes the entry on the way to the lock, unless the exit has begun. The thread that runs the exit
// (and the atexit functions after the module's) still passes: CPython never ends it.
bool enter() noexcept {
  Entry& e = entry();
  std::lock_guard lock(e.mutex);
  if ((e.closed || _Py_IsFinalizing()) && !(e.closed && e.closer == std::this_thread::get_id())) return false;
  ++e.entering;
  // A thread without a thread state gets one here, where no fork can come meanwhile (a fork holds
  // this mutex). Making one takes the interpreter's lock on its list of thread states without the
  // interpreter lock; a child forked meanwhile would find that lock taken and wait for it for ever
  // as it sets up its own thread. The state is used and dropped as one the lock guard made would be.
  if (!PyGILState_GetThisThreadState()) {
    if (PyThreadState* made = PyThreadState_New(PyInterpreterState_Main())) made->gilstate_counter = 0;
  }
  return true;
}

// The lock is held: the exit need not wait for this thread any more.
void entered() noexcept {
  Entry& e = entry();
  {
    std::lock_guard lock(e.mutex);
    --e.entering;
  }
  e.settled.notify_all();
}

// True when this thread holds the lock already.
bool holding() noexcept {
  PyThreadState* current = _PyThreadState_UncheckedGet();
  return current != nullptr && current == PyGILState_GetThisThreadState();
}

}  // namespace

bool python_closed() noexcept {
  if (_Py_IsFinalizing()) return true;
  Entry& e = entry();
  std::lock_guard lock(e.mutex);
  return e.closed;
}

void close_python_entry(std::chrono::steady_clock::time_point deadline) {
  Entry& e = entry();
  {
    std::lock_guard lock(e.mutex);
    if (e.closed) return;
    e.closed = true;
    e.closer = std::this_thread::get_id();
  }
  py::gil_scoped_release released;
  std::unique_lock lock(e.mutex);
  e.settled.wait_until(lock, deadline, [&] { return e.entering == 0; });
}

void stop_this_thread() noexcept {
  for (;;) pause();
}

PyObject* call_stopping_at_exit(PyObject* callable, PyObject* args) {
  try {
    return PyObject_Call(callable, args, nullptr);
  } catch (const abi::__forced_unwind&) {
    stop_this_thread();
  }
}

PythonLock::PythonLock() {
  if (!take()) throw InterpreterExiting();
}

PythonLock::PythonLock(std::nothrow_t) noexcept { take(); }

bool PythonLock::take() noexcept {
  if (holding()) {
    gil_ = new (storage_) py::gil_scoped_acquire();  // nested: takes nothing
  } else {
    if (!enter()) return false;
    try {
      gil_ = new (storage_) py::gil_scoped_acquire();
    } catch (const abi::__forced_unwind&) {
      stop_this_thread();
    }
    entered();
  }
  state_ = _PyThreadState_UncheckedGet();
  return true;
}

void PythonLock::keep_thread_state() noexcept {
  if (gil_) gil_->inc_ref();
}

void PythonLock::drop_kept_thread_state() noexcept {
  if (gil_) gil_->dec_ref();
}

namespace {

// The thread state kept for the calling thread's life, dropped as the thread ends (unless the
// interpreter is exiting, which deletes it itself).
struct KeptThreadState {
  bool kept = false;
  ~KeptThreadState() {
    if (!kept) return;
    PythonLock gil(std::nothrow);
    if (gil.held()) gil.drop_kept_thread_state();
  }
};

thread_local KeptThreadState kept_thread_state;

}  // namespace

void keep_thread_state_for_this_thread() noexcept {
  if (kept_thread_state.kept) return;
  PythonLock gil(std::nothrow);
  if (!gil.held()) return;
  gil.keep_thread_state();
  kept_thread_state.kept = true;
}

PythonLock::~PythonLock() {
  if (!gil_) return;
  // CPython ended this thread while Python code it called waited for the lock: nothing above may
  // run, since every frame there expects the lock back.
  if (_PyThreadState_UncheckedGet() != state_) stop_this_thread();
  gil_->~gil_scoped_acquire();
}

namespace {

// Takes the lock back on a thread that let it go, or waits for the end of the process once the exit
// has begun (CPython would end the thread in the attempt).
void take_back(PyThreadState* saved) noexcept {
  if (enter()) {
    try {
      PyEval_RestoreThread(saved);
    } catch (const abi::__forced_unwind&) {
      stop_this_thread();
    }
    entered();
    return;
  }
  stop_this_thread();
}

// The interpreter lock as the engine's host lock. A finalising interpreter keeps it: no other
// thread may take it then.
void* let_go_of_python() noexcept {
  if (_Py_IsFinalizing() || !holding()) return nullptr;
  return PyEval_SaveThread();
}

void take_python_back(void* saved) noexcept { take_back(static_cast<PyThreadState*>(saved)); }

}  // namespace

void install_host_lock() noexcept { set_host_lock(HostLock{&let_go_of_python, &take_python_back}); }

LockReleased::LockReleased() noexcept : saved_(PyEval_SaveThread()) {}

LockReleased::~LockReleased() { take_back(saved_); }

}  // namespace quillmar::pybind
