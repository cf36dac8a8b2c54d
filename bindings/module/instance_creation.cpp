// pybind11 makes an instance's layout cache on a class's first instance, in its tp_new, where a
// C++ exception (memory exhausted) would end the process. The module's classes, and the Python
// classes derived from them, make their instances through new_instance instead, which raises it.
#include "module/instance_creation.hpp"

#include <new>

namespace quillmar::pybind {
namespace {

newfunc g_pybind_new = nullptr;  // pybind11's tp_new, which new_instance calls

extern "C" PyObject* new_instance(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  try {
    return g_pybind_new(type, args, kwargs);
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "cannot make the object");
  }
  return nullptr;
}

}  // namespace

std::unordered_set<PyTypeObject*> registered_python_types() {
  return py::detail::with_internals([](py::detail::internals& internals) {
    std::unordered_set<PyTypeObject*> types;
    for (const auto& entry : internals.registered_types_py) types.insert(entry.first);
    return types;
  });
}

void raise_from_instance_creation(const std::unordered_set<PyTypeObject*>& before) {
  py::detail::with_internals([&](py::detail::internals& internals) {
    for (const auto& entry : internals.registered_types_py) {
      PyTypeObject* type = entry.first;
      if (before.count(type) != 0 || type->tp_new == nullptr || type->tp_new == &new_instance) continue;
      if (g_pybind_new == nullptr) g_pybind_new = type->tp_new;
      if (type->tp_new == g_pybind_new) type->tp_new = &new_instance;
    }
  });
}

}  // namespace quillmar::pybind
