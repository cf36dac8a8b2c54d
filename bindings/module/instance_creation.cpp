// pybind11 makes an instance's layout cache on a class's first instance, in its tp_new, where a
// C++ exception (memory exhausted) would end the process. The module's classes, and the Python
// classes derived from them, make their instances through new_instance instead, which raises it.
//
// An __init__ that fails after it set the instance's value but before pybind11 made its holder
// (registering the instance, or making a shared_ptr's count, found no memory) leaves a value that
// pybind11's dealloc frees, although the factory's holder or the shared_ptr that failed may have
// freed it already. Such a value is left alone instead (drop_unheld_values): it may leak, but it is
// never freed twice.
//
// pybind11's dispatcher registers a constructed instance and makes its holder after the try block
// around the constructor, where an exception escapes into the interpreter and ends the process;
// the classes' __init__ functions call the dispatcher through guarded_init instead, which raises it.
#include "module/instance_creation.hpp"

#include <new>

namespace quillmar::pybind {
namespace {

// What `make` returns, or nullptr with the C++ exception it threw raised as a Python one.
template <class Make>
PyObject* raising(const Make& make) {
  try {
    return make();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "cannot make the object");
  }
  return nullptr;
}

newfunc g_pybind_new = nullptr;  // pybind11's tp_new, which new_instance calls

extern "C" PyObject* new_instance(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return raising([&] { return g_pybind_new(type, args, kwargs); });
}

using FastCall = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
FastCall g_pybind_dispatch = nullptr;  // pybind11's dispatcher, which guarded_init calls

extern "C" PyObject* guarded_init(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return raising([&] { return g_pybind_dispatch(self, args, nargs, kwnames); });
}

// Routes `type`'s own __init__, a pybind11 function, through guarded_init.
void guard_init(PyTypeObject* type) {
  PyObject* init = type->tp_dict ? PyDict_GetItemString(type->tp_dict, "__init__") : nullptr;
  if (init != nullptr && PyInstanceMethod_Check(init)) init = PyInstanceMethod_GET_FUNCTION(init);
  if (init == nullptr || !PyCFunction_Check(init) || !py::detail::is_function_record_PyObject(PyCFunction_GET_SELF(init)))
    return;
  PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(init)->m_ml;
  const auto meth = reinterpret_cast<FastCall>(reinterpret_cast<void (*)()>(def->ml_meth));
  if (meth == &guarded_init) return;
  if (g_pybind_dispatch == nullptr) g_pybind_dispatch = meth;
  if (meth == g_pybind_dispatch) def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&guarded_init));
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
      guard_init(type);
    }
  });
}

}  // namespace quillmar::pybind
