#include "common.hpp"
#include "graph/engine/graph_bindings.hpp"
#include "quillmar_core/graph/node_execution_error.hpp"

namespace quillmar::pybind {

py::object exception_to_python(const std::exception_ptr& error) {
  py::cpp_function raise([error]() {
    try {
      std::rethrow_exception(error);
    } catch (const py::reference_cast_error& cast) {
      // A function call would take this one for "try the next overload" and raise TypeError.
      throw std::runtime_error(cast.what());
    }
  });
  try {
    raise();
  } catch (py::error_already_set& raised) {
    py::object exc = raised.value();
    if (raised.trace() && PyException_SetTraceback(exc.ptr(), raised.trace().ptr()) != 0)
      throw py::error_already_set();
    return exc;
  }
  throw std::logic_error("exception_ptr did not throw");
}

void set_error_attribute(py::handle exc, const char* name, const char* fallback, py::handle value) {
  auto has = [&](const char* attr) {
    const int found = PyObject_HasAttrString(exc.ptr(), attr);  // clears lookup errors itself
    return found == 1;
  };
  const char* target = !has(name) ? name : (!has(fallback) ? fallback : nullptr);
  if (!target) return;
  py::str key(target);
  if (PyObject_GenericSetAttr(exc.ptr(), key.ptr(), value.ptr()) != 0) PyErr_Clear();
}

void register_node_execution_error_translator() {
  py::register_exception_translator([](std::exception_ptr pending) {
    try {
      std::rethrow_exception(pending);
    } catch (const graph::NodeExecutionError& error) {
      if (!error.cause()) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
        return;
      }
      py::object exc = exception_to_python(error.cause());
      py::str node_name(error.node_name());
      py::int_ attempts(error.attempts());
      set_error_attribute(exc, "node_name", "_quillmar_node_name", node_name);
      set_error_attribute(exc, "attempts", "_quillmar_attempts", attempts);
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    }
  });
}

}  // namespace quillmar::pybind
