#include "common.hpp"

namespace quillmar::pybind {

bool interpreter_alive() noexcept { return Py_IsInitialized() && !_Py_IsFinalizing(); }

namespace {

unsigned long python_main_thread() {
  static const unsigned long ident =
      py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
  return ident;
}

}  // namespace

bool on_python_main_thread() { return PyThread_get_thread_ident() == python_main_thread(); }

std::shared_ptr<py::object> hold_py(py::object obj) {
  return std::shared_ptr<py::object>(new py::object(std::move(obj)), [](py::object* held) {
    if (interpreter_alive()) {
      py::gil_scoped_acquire gil;
      delete held;
    } else {
      // Python can no longer run: drop the handle without touching the reference count.
      held->release();
      delete held;
    }
  });
}

}  // namespace quillmar::pybind
