#pragma once
// Making instances of the module's classes raises MemoryError where pybind11 would end the process.
#include <unordered_set>

#include "common.hpp"

namespace quillmar::pybind {

// The Python classes pybind11 knows now.
std::unordered_set<PyTypeObject*> registered_python_types();

// Every class registered since `before` (the module's own) makes its instances through a tp_new that
// turns a C++ exception into a Python one, initialises them through an __init__ that does the same,
// and frees them through a tp_dealloc that never frees a value twice after a failed __init__;
// classes derived from them in Python inherit all three.
void raise_from_instance_creation(const std::unordered_set<PyTypeObject*>& before);

}  // namespace quillmar::pybind
