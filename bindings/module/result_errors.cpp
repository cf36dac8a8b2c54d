/*
 * Builds the errors raised when a user callable returns the wrong type: a RuntimeError worded like
 * pybind11's own cast failure, with a TypeError as its cause naming the callee, the returned type
 * and what was expected. A returned coroutine is closed first, and the explanation adds a hint to
 * use def.
 */
#include "common.hpp"

namespace quillmar::pybind {

const char* const kPlainDefHint = "define it with def, not async def: the engine does not await it";

std::string cast_error_text(py::handle obj) {
  return "Unable to cast Python instance of type " + py::str(py::type::handle_of(obj)).cast<std::string>() +
         " to C++ type '?' (#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details)";
}

std::string callable_name(py::handle callable) {
  py::object name = py::getattr(callable, "__qualname__", py::none());
  // A missing or non-string __qualname__, as on an instance with __call__, falls back to its
  // type's name.
  if (!PyUnicode_Check(name.ptr())) name = py::type::handle_of(callable).attr("__qualname__");
  return name.cast<std::string>();
}

void throw_result_cast_error(py::handle result, const std::string& callee, const std::string& expected) {
  std::string explanation = callee + " returned ";
  if (close_coroutine(result)) {
    explanation += "a coroutine; it must return " + expected + " (" + kPlainDefHint + ")";
  } else {
    explanation += py::type::handle_of(result).attr("__name__").cast<std::string>() + "; it must return " + expected;
  }
  throw_explained(PyExc_RuntimeError, cast_error_text(result), explanation);
}

void throw_explained(PyObject* type, const std::string& message, const std::string& explanation) {
  py::object error = py::reinterpret_borrow<py::object>(type)(message);
  py::object cause = py::reinterpret_borrow<py::object>(PyExc_TypeError)(explanation);
  // PyException_SetCause steals the reference, so the cause is released to it.
  PyException_SetCause(error.ptr(), cause.release().ptr());
  PyErr_SetObject(type, error.ptr());
  throw py::error_already_set();
}

bool close_coroutine(py::handle obj) {
  if (!PyCoro_CheckExact(obj.ptr())) return false;
  try {
    obj.attr("close")();  // never awaited: closing it spares the interpreter's warning
  } catch (py::error_already_set&) {
  }
  return true;
}

}  // namespace quillmar::pybind
