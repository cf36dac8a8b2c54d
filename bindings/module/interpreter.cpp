#include "common.hpp"
#include "module/python_entry.hpp"

namespace quillmar::pybind {

bool interpreter_alive() noexcept { return Py_IsInitialized() && !python_closed(); }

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
    PythonLock lock(std::nothrow);
    if (!lock.held()) held->release();  // the interpreter is exiting: the reference is left to it
    delete held;
  });
}

}  // namespace quillmar::pybind
