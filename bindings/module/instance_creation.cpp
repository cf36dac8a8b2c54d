// pybind11 makes an instance's layout cache on a class's first instance, in its tp_new, where a
// C++ exception (memory exhausted) would end the process. The module's classes, and the Python
// classes derived from them, make their instances through new_instance instead, which raises it.
//
// An __init__ that fails after it set the instance's value but before pybind11 made its holder
// (registering the instance, or making a shared_ptr's count, found no memory) leaves a value that
// pybind11's dealloc frees, although the factory's holder or the shared_ptr that failed may have
// freed it already. Such a value is left alone instead (drop_unheld_values): it may leak, but it is
// never freed twice.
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

extern "C" void drop_unheld_values(PyObject* self) {
  auto* instance = reinterpret_cast<py::detail::instance*>(self);
  if (instance->owned) {
    for (auto& v_h : py::detail::values_and_holders(instance)) {
      if (!v_h || v_h.holder_constructed()) continue;
      if (v_h.instance_registered()) {
        py::detail::deregister_instance(instance, v_h.value_ptr(), v_h.type);
        v_h.set_instance_registered(false);
      }
      v_h.value_ptr() = nullptr;
    }
  }
  py::detail::pybind11_object_dealloc(self);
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
      if (before.count(type) != 0) continue;
      if (type->tp_new != nullptr && type->tp_new != &new_instance) {
        if (g_pybind_new == nullptr) g_pybind_new = type->tp_new;
        if (type->tp_new == g_pybind_new) type->tp_new = &new_instance;
      }
      if (type->tp_dealloc == &py::detail::pybind11_object_dealloc) type->tp_dealloc = &drop_unheld_values;
    }
  });
}

}  // namespace quillmar::pybind
