#include "common.hpp"

namespace quillmar::pybind {

bool interpreter_alive() noexcept { return Py_IsInitialized() && !_Py_IsFinalizing(); }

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
