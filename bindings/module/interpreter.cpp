#include "common.hpp"
#include "module/python_entry.hpp"

namespace quillmar::pybind {

bool interpreter_alive() noexcept { return Py_IsInitialized() && !python_closed(); }

std::shared_ptr<py::object> hold_py(py::object obj) {
  return std::shared_ptr<py::object>(new py::object(std::move(obj)), [](py::object* held) {
    PythonLock lock(std::nothrow);
    if (!lock.held()) held->release();  // the interpreter is exiting: the reference is left to it
    delete held;
  });
}

}  // namespace quillmar::pybind
