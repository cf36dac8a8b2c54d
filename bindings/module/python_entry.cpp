#include "module/python_entry.hpp"

#include <cxxabi.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "quillmar_core/host_lock.hpp"
#include "quillmar_core/thread_pool.hpp"

namespace quillmar::pybind {
namespace {

// The entry. Never destroyed: threads may pass it around static destruction. A fork holds the
// mutex; the child's threads on their way to the lock are the parent's, which it does not have.
struct EntryState {
  std::mutex mutex;
  std::condition_variable settled;
  bool closed = false;
  std::thread::id closer;
  std::size_t entering = 0;  // threads between passing the entry and holding the lock
};

EntryState& entry() {
  static EntryState* const made = [] {
    auto* fresh = new EntryState();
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
EntryPassage enter(bool make_state = true) noexcept {
  EntryState& e = entry();
  std::lock_guard lock(e.mutex);
  if ((e.closed || _Py_IsFinalizing()) && !(e.closed && e.closer == std::this_thread::get_id())) return EntryPassage::Closed;
  // A thread without a thread state gets one here, where no fork can come meanwhile (a fork holds
  // this mutex). Making one takes the interpreter's lock on its list of thread states without the
  // interpreter lock; a child forked meanwhile would find that lock taken and wait for it for ever
  // as it sets up its own thread. The state is used and dropped as one the lock guard made would be.
  // With memory exhausted none can be made, and the thread cannot enter Python.
  if (make_state && !PyGILState_GetThisThreadState()) {
    PyThreadState* made = PyThreadState_New(PyInterpreterState_Main());
    if (made == nullptr) return EntryPassage::NoThreadState;
    made->gilstate_counter = 0;
  }
  ++e.entering;
  return EntryPassage::Passed;
}

// The lock is held: the exit need not wait for this thread any more.
void entered() noexcept {
  EntryState& e = entry();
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
  EntryState& e = entry();
  std::lock_guard lock(e.mutex);
  return e.closed;
}

void close_python_entry(std::chrono::steady_clock::time_point deadline) {
  EntryState& e = entry();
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
  switch (take()) {
    case EntryPassage::Passed: return;
    case EntryPassage::Closed: throw InterpreterExiting();
    case EntryPassage::NoThreadState: throw std::bad_alloc();  // no memory for the thread's Python state
  }
}

PythonLock::PythonLock(std::nothrow_t) noexcept { take(); }

EntryPassage PythonLock::take() noexcept {
  if (holding()) {
    gil_ = new (storage_) py::gil_scoped_acquire();  // nested: takes nothing
  } else {
    if (const EntryPassage passage = enter(); passage != EntryPassage::Passed) return passage;
    try {
      gil_ = new (storage_) py::gil_scoped_acquire();
    } catch (const abi::__forced_unwind&) {
      stop_this_thread();
    }
    entered();
  }
  state_ = _PyThreadState_UncheckedGet();
  return EntryPassage::Passed;
}

void PythonLock::keep_thread_state() noexcept {
  if (gil_) gil_->inc_ref();
}

namespace {

// Deletes the thread state kept for a thread's life as the thread ends (unless the interpreter is
// exiting, which deletes it itself). Runs among the thread's key destructors, when CPython's own key
// may be cleared already: the state is the key's value, and the lock is taken with it directly.
void delete_kept_thread_state(void* kept) {
  auto* state = static_cast<PyThreadState*>(kept);
  if (enter(false) != EntryPassage::Passed) return;
  try {
    PyEval_RestoreThread(state);
  } catch (const abi::__forced_unwind&) {
    stop_this_thread();
  }
  entered();
  if (--state->gilstate_counter > 0) {
    PyEval_SaveThread();  // still in use further up this thread: the lock guard deletes it
    return;
  }
  PyThreadState_Clear(state);
  PyThreadState_DeleteCurrent();
}

// The threads that keep their state, and the state each keeps. A key rather than a thread-local
// object with a destructor: registering that destructor allocates, and the C library ends the
// process when it cannot; setting a key's value fails with an error instead. Made when the module
// is loaded.
struct KeptStates {
  pthread_key_t key{};
  bool made = pthread_key_create(&key, &delete_kept_thread_state) == 0;
};

const KeptStates kKeptStates;

}  // namespace

void keep_thread_state_for_this_thread() noexcept {
  if (!kKeptStates.made || pthread_getspecific(kKeptStates.key) != nullptr) return;
  PythonLock gil(std::nothrow);
  if (!gil.held()) return;
  // No room to remember it (memory exhausted): the state is not kept, and the next entry makes one.
  if (pthread_setspecific(kKeptStates.key, _PyThreadState_UncheckedGet()) != 0) return;
  gil.keep_thread_state();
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
  if (enter() == EntryPassage::Passed) {  // the thread has its state: it only waits for the lock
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

// A Python thread's first binding call that lets the lock go (every call that waits for the engine)
// makes the thread-local storage its first C++ exception needs, while memory is still there.
LockReleased::LockReleased() noexcept : saved_((prepare_thread_locals(), PyEval_SaveThread())) {}

LockReleased::~LockReleased() { take_back(saved_); }

}  // namespace quillmar::pybind
