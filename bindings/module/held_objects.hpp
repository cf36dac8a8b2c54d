#pragma once
// Garbage collection through engine objects. An engine object that keeps Python objects from C++
// (an engine's Python nodes, tools and tool gate, a hook runtime's callbacks) and a wrapper that
// keeps others alive through keep-alive links make reference cycles the collector cannot see by
// itself. Their classes take `collected_by_gc()`, and the bindings that build them attach what
// the C++ side holds, so such cycles are collected.
#include <memory>
#include <vector>

#include "common.hpp"

namespace quillmar::pybind {

// hold_py for an object that the engine object being built keeps for its whole life: the holder is
// also recorded in the innermost HeldObjects scope open on this thread, when there is one.
std::shared_ptr<py::object> hold_py_owned(py::object obj);

// Records the holders hold_py_owned makes on this thread while it is open (scopes nest; a binding
// called from Python code inside the scope records in its own), until attached to their owner.
// Opened, used and closed with the interpreter lock held.
class HeldObjects {
 public:
  HeldObjects();
  ~HeldObjects();
  HeldObjects(const HeldObjects&) = delete;
  HeldObjects& operator=(const HeldObjects&) = delete;

  // From now on the Python wrapper of `owner` shows the recorded objects to the collector, next to
  // those attached to it before, for as long as `owner` lives.
  template <typename T>
  void attach_to(const std::shared_ptr<T>& owner) {
    attach(owner.get(), std::weak_ptr<const void>(owner));
  }

 private:
  friend std::shared_ptr<py::object> hold_py_owned(py::object obj);
  void attach(const void* key, std::weak_ptr<const void> owner);

  std::vector<std::weak_ptr<py::object>> recorded_;
  HeldObjects* outer_;
};

// The type setup of such a class: garbage-collector support whose traverse visits the instance's
// __dict__ (when the class has one), its keep-alive patients and the objects attached to its C++
// object, and whose clear releases them. An attached object takes part only while its holder has
// no other owner than the engine object: a run in flight that holds its own owner of it (a tool
// job, a gate consultation) keeps it out of the collector's reach, so clearing never takes away
// what a running engine thread uses. Runs also hold the engine's Python object, which keeps all of
// it reachable until they end.
py::custom_type_setup collected_by_gc();

}  // namespace quillmar::pybind
