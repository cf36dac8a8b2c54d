#include <pthread.h>

#include <atomic>

#include "common.hpp"
#include "module/python_entry.hpp"

namespace quillmar::pybind {

bool interpreter_alive() noexcept { return Py_IsInitialized() && !python_closed(); }

namespace {

// The interpreter's main thread: noted at import and, in a forked child, the thread that forked,
// which the interpreter makes the child's main thread.
std::atomic<unsigned long> g_main_thread{0};
bool g_noted = false;  // guarded by the interpreter lock

}  // namespace

void note_python_main_thread() {
  g_main_thread = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
  if (g_noted) return;
  g_noted = true;
  pthread_atfork(nullptr, nullptr, [] { g_main_thread = PyThread_get_thread_ident(); });
}

bool on_python_main_thread() noexcept { return PyThread_get_thread_ident() == g_main_thread.load(); }

std::shared_ptr<py::object> hold_py(py::object obj) {
  return std::shared_ptr<py::object>(new py::object(std::move(obj)), [](py::object* held) {
    PythonLock lock(std::nothrow);
    if (!lock.held()) held->release();  // the interpreter is exiting: the reference is left to it
    delete held;
  });
}

}  // namespace quillmar::pybind
