/*
 * Carries a Python exception through engine C++ code and back. PythonError captures the error's
 * text and its (type, value, traceback) tuple under the lock. The registered translator restores
 * that same exception when a PythonError reaches pybind11.
 */
#include "common.hpp"

#include <string_view>

#include "quillmar_core/errors.hpp"
#include "module/python_entry.hpp"

namespace quillmar::pybind {
namespace {

void translate_python_error(std::exception_ptr pending) {
  if (!pending) return;
  try {
    // Any other exception escapes uncaught, which pybind11 takes as a sign to try its next
    // translator.
    std::rethrow_exception(pending);
  } catch (const PythonError& error) {
    error.restore();
  }
}

}  // namespace

std::string python_error_text(const py::error_already_set& error) {
  py::error_scope pending;  // kept as it was
  // PyErr_Restore steals its references, so each part gets one of its own; the fetch below then
  // takes the error back out.
  PyErr_Restore(error.type().inc_ref().ptr(), error.value().inc_ref().ptr(), error.trace().inc_ref().ptr());
  const py::detail::error_fetch_and_normalize raised("python_error_text");
  return raised.error_string();
}

PythonError::PythonError(const py::error_already_set& error) {
  PythonLock gil;
  message_ = python_error_text(error);
  message_.resize(std::char_traits<char>::length(message_.c_str()));
  // The text is read up to its first NUL: a message holding one goes on with the rest of the
  // exception's text (its frames left out), the NUL shown as \0.
  py::object text = py::reinterpret_steal<py::object>(error.value() ? PyObject_Str(error.value().ptr()) : nullptr);
  Py_ssize_t size = 0;
  const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.ptr(), &size) : nullptr;
  if (!utf8) PyErr_Clear();
  const std::string_view full(utf8 ? utf8 : "", utf8 ? static_cast<std::size_t>(size) : 0);
  const std::size_t nul = full.find('\0');
  if (nul != std::string_view::npos) message_ = shown_text(message_ + std::string(full.substr(nul)));
  py::object trace = error.trace() ? error.trace() : py::none();
  raised_ = hold_py(py::make_tuple(error.type(), error.value(), trace));
}

void PythonError::restore() const {
  PyObject* raised = raised_->ptr();
  PyObject* type = PyTuple_GET_ITEM(raised, 0);
  PyObject* value = PyTuple_GET_ITEM(raised, 1);
  PyObject* trace = PyTuple_GET_ITEM(raised, 2);
  // A missing traceback was stored as None because a tuple item may not be null; it goes back to
  // null here.
  if (trace == Py_None) trace = nullptr;
  // The tuple keeps its own references, so restore may run more than once for the same error.
  Py_INCREF(type);
  Py_INCREF(value);
  Py_XINCREF(trace);
  PyErr_Restore(type, value, trace);
}

void register_python_error_translator() { py::register_exception_translator(&translate_python_error); }

}  // namespace quillmar::pybind
