/*
 * Turns a graph::NodeExecutionError into the Python exception of its cause, tagged with the node
 * name and attempt count. The translator rethrows the pending error. With no cause it raises a
 * RuntimeError carrying the message. Otherwise exception_to_python converts the cause through
 * pybind11's own translators, set_error_attribute writes the two tags onto the resulting object,
 * and the object is raised again under its own type.
 */
#include "common.hpp"
#include "graph/engine/graph_bindings.hpp"
#include "quillmar_core/graph/node_execution_error.hpp"

namespace quillmar::pybind {

// The exception is translated as a call of a bound function would be, without making one: making
// a function at run time may crash pybind11 where memory is exhausted.
py::object exception_to_python(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (py::error_already_set& raised) {
    raised.restore();
  } catch (const py::reference_cast_error& cast) {
    try {
      throw std::runtime_error(cast.what());  // as a call would have raised it: a RuntimeError
    } catch (...) {
      py::detail::try_translate_exceptions();
    }
  } catch (...) {
    py::detail::try_translate_exceptions();
  }
  // Whatever the translation set, the Python error indicator is taken back out and normalized so
  // value is an exception instance; the stolen references release type and trace when this
  // function returns.
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  PyErr_NormalizeException(&type, &value, &trace);
  py::object exc = py::reinterpret_steal<py::object>(value);
  py::object held_type = py::reinterpret_steal<py::object>(type);
  py::object held_trace = py::reinterpret_steal<py::object>(trace);
  if (!exc) throw std::logic_error("the exception was not translated");
  // The fetched traceback is put on the instance itself so it travels with the object that is
  // returned.
  if (held_trace && PyException_SetTraceback(exc.ptr(), held_trace.ptr()) != 0) throw py::error_already_set();
  return exc;
}

void set_error_attribute(py::handle exc, const char* name, const char* fallback, py::handle value) {
  auto has = [&](const char* attr) {
    const int found = PyObject_HasAttrString(exc.ptr(), attr);  // clears lookup errors itself
    return found == 1;
  };
  // The primary name is written unless the exception already has it, then the fallback; when both
  // already exist nothing is set, so an existing attribute is never overwritten.
  const char* target = !has(name) ? name : (!has(fallback) ? fallback : nullptr);
  if (!target) return;
  py::str key(target);
  // Generic setattr skips any class-level __setattr__; a failed write is cleared so the translator
  // still raises the cause.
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
      // Raising with the instance's own type keeps the cause's class, so Python handlers written
      // for it still match.
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    }
  });
}

}  // namespace quillmar::pybind
