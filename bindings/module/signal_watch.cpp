/*
 * Keeps the first Python exception that should end an engine call and stops the call's work. check
 * (signal handlers on the main thread) and interrupt (exceptions from callbacks) both pass through
 * keep, which stores the exception under the mutex and cancels the stop token. raise_kept later
 * restores the exception on the waiting thread. pass_to_waiting_call finds the watch installed on
 * the current thread.
 */
#include "module/signal_watch.hpp"
#include "module/python_entry.hpp"
#include "quillmar_core/errors.hpp"

namespace quillmar::pybind {

// Fixed at construction, so check can decide without the lock whether this thread runs handlers.
SignalWatch::SignalWatch() : main_thread_(_PyOS_IsMainThread() != 0) {}

void SignalWatch::check() {
  // After the first exception the call only waits for its work to end.
  if (!main_thread_ || stop_token()->is_cancelled()) return;
  PythonLock gil(std::nothrow);
  if (!gil.held()) return;
  if (PyErr_CheckSignals() == 0) return;
  keep(PythonError(py::error_already_set()));
}

void SignalWatch::interrupt(const py::error_already_set& error) { keep(PythonError(error)); }

void SignalWatch::keep(PythonError error) {
  {
    std::lock_guard lock(mutex_);
    // Only the first exception is kept; a later one only repeats the cancel.
    if (!kept_) kept_ = std::move(error);
  }
  stop_token()->cancel();
}

void SignalWatch::raise_kept(const std::exception_ptr& failure) {
  std::optional<PythonError> kept;
  {
    std::lock_guard lock(mutex_);
    kept = kept_;
  }
  if (!kept) return;
  kept->restore();
  if (says_work_not_kept(failure)) {
    py::error_already_set raised;  // takes the pending error
    py::object told = py::reinterpret_steal<py::object>(PyObject_CallFunction(PyExc_RuntimeError, "s",
                                                                               exception_text(failure).c_str()));
    if (told) {
      // PyException_SetContext steals the reference, so the object is released from told rather
      // than copied.
      PyException_SetContext(raised.value().ptr(), told.release().ptr());
    } else {
      PyErr_Clear();  // no room to tell it: the kept exception goes up alone
    }
    raised.restore();
  }
  throw py::error_already_set();
}

bool ends_the_call(const py::error_already_set& error) {
  return error.matches(PyExc_KeyboardInterrupt) || error.matches(PyExc_SystemExit);
}

void pass_to_waiting_call(const py::error_already_set& error) {
  auto* watch = dynamic_cast<SignalWatch*>(current_wait_watch());
  if (!watch) return;
  PythonLock gil(std::nothrow);
  if (!gil.held()) return;
  if (ends_the_call(error)) watch->interrupt(error);
}

}  // namespace quillmar::pybind
