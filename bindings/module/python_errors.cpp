#include "common.hpp"

namespace quillmar::pybind {
namespace {

void translate_python_error(std::exception_ptr pending) {
  if (!pending) return;
  try {
    std::rethrow_exception(pending);
  } catch (const PythonError& error) {
    error.restore();
  }
}

}  // namespace

PythonError::PythonError(const py::error_already_set& error) {
  py::gil_scoped_acquire gil;
  message_ = error.what();
  py::object trace = error.trace() ? error.trace() : py::none();
  raised_ = hold_py(py::make_tuple(error.type(), error.value(), trace));
}

void PythonError::restore() const {
  PyObject* raised = raised_->ptr();
  PyObject* type = PyTuple_GET_ITEM(raised, 0);
  PyObject* value = PyTuple_GET_ITEM(raised, 1);
  PyObject* trace = PyTuple_GET_ITEM(raised, 2);
  if (trace == Py_None) trace = nullptr;
  Py_INCREF(type);
  Py_INCREF(value);
  Py_XINCREF(trace);
  PyErr_Restore(type, value, trace);
}

void register_python_error_translator() { py::register_exception_translator(&translate_python_error); }

}  // namespace quillmar::pybind
