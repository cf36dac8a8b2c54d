#include "module/held_objects.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace quillmar::pybind {
namespace {

// One holder attached to an engine object. `object` is read only with the interpreter lock held,
// and hold_py frees it only under that lock, so it stays valid for the length of a traverse or a
// clear even when another thread drops the last owner meanwhile.
struct Held {
  std::weak_ptr<py::object> holder;
  py::object* object;

  // True while the engine object's own owner of the holder is the only one.
  bool exclusive() const { return holder.use_count() == 1; }
};

// What is attached to one engine object, found by its address. `owner` tells a live object from an
// earlier one at the same address.
struct Attached {
  std::weak_ptr<const void> owner;
  std::vector<Held> held;
};

// Only touched with the interpreter lock held; kept for the process.
std::unordered_map<const void*, Attached>& attachments() {
  static auto* const map = new std::unordered_map<const void*, Attached>();
  return *map;
}

thread_local HeldObjects* innermost = nullptr;

bool same_owner(const std::weak_ptr<const void>& a, const std::weak_ptr<const void>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

// Drops the entries of engine objects that are gone, once the map has doubled since the last sweep.
void sweep_dead_owners(std::unordered_map<const void*, Attached>& map) {
  static std::size_t sweep_at = 64;
  if (map.size() < sweep_at) return;
  for (auto it = map.begin(); it != map.end();) it = it->second.owner.expired() ? map.erase(it) : std::next(it);
  sweep_at = std::max<std::size_t>(64, 2 * map.size());
}

// The C++ object of a wrapper (its first one, for Python multiple inheritance), or null before its
// holder is constructed. The collector may traverse an instance before its layout exists (zeroed).
const void* value_of(PyObject* self) {
  auto* inst = reinterpret_cast<py::detail::instance*>(self);
  if (inst->simple_layout) return inst->simple_holder_constructed ? inst->simple_value_holder[0] : nullptr;
  if (!inst->nonsimple.status || !(inst->nonsimple.status[0] & py::detail::instance::status_holder_constructed))
    return nullptr;
  return inst->nonsimple.values_and_holders[0];
}

// The entry of the live engine object behind `self`, if anything is attached to it.
Attached* attached_to(PyObject* self) {
  const void* value = value_of(self);
  if (!value) return nullptr;
  auto& map = attachments();
  auto found = map.find(value);
  if (found == map.end() || found->second.owner.expired()) return nullptr;
  return &found->second;
}

int traverse_held(PyObject* self, visitproc visit, void* arg);

// The bound class whose setup installed traverse_held: Py_TYPE(self) or, for a Python subclass, the
// nearest such base.
PyTypeObject* bound_type(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  while (type->tp_traverse != &traverse_held) type = type->tp_base;
  return type;
}

bool has_dict(PyTypeObject* type) {
#ifdef PYBIND11_BACKWARD_COMPATIBILITY_TP_DICTOFFSET
  return type->tp_dictoffset != 0;
#else
  return PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT) != 0;
#endif
}

int traverse_held(PyObject* self, visitproc visit, void* arg) {
  if (has_dict(bound_type(self))) {
    if (int failed = py::detail::pybind11_traverse(self, visit, arg)) return failed;  // the dict and the type
  } else {
    Py_VISIT(Py_TYPE(self));
  }
  if (reinterpret_cast<py::detail::instance*>(self)->has_patients) {
    int failed = 0;
    py::detail::with_internals([&](py::detail::internals& internals) {
      auto found = internals.patients.find(self);
      if (found == internals.patients.end()) return;
      for (PyObject* patient : found->second) {
        if ((failed = visit(patient, arg)) != 0) return;
      }
    });
    if (failed) return failed;
  }
  if (Attached* entry = attached_to(self)) {
    for (const Held& held : entry->held) {
      if (held.exclusive()) Py_VISIT(held.object->ptr());
    }
  }
  return 0;
}

int clear_held(PyObject* self) {
  if (has_dict(bound_type(self))) py::detail::pybind11_clear(self);
  if (reinterpret_cast<py::detail::instance*>(self)->has_patients) py::detail::clear_patients(self);
  // The attached objects are replaced by None first and released afterwards: releasing runs
  // arbitrary Python code, which may attach to other engine objects.
  std::vector<py::object> released;
  if (Attached* entry = attached_to(self)) {
    for (const Held& held : entry->held) {
      if (!held.exclusive() || !*held.object || held.object->is_none()) continue;
      released.push_back(std::exchange(*held.object, py::none()));
    }
  }
  return 0;
}

}  // namespace

std::shared_ptr<py::object> hold_py_owned(py::object obj) {
  std::shared_ptr<py::object> holder = hold_py(std::move(obj));
  if (innermost) innermost->recorded_.push_back(holder);
  return holder;
}

HeldObjects::HeldObjects() : outer_(innermost) { innermost = this; }

HeldObjects::~HeldObjects() { innermost = outer_; }

void HeldObjects::attach(const void* key, std::weak_ptr<const void> owner) {
  std::vector<Held> fresh;
  for (auto& recorded : recorded_) {
    if (auto holder = recorded.lock()) fresh.push_back(Held{holder, holder.get()});
  }
  recorded_.clear();
  if (fresh.empty()) return;
  auto& map = attachments();
  sweep_dead_owners(map);
  Attached& entry = map[key];
  if (!same_owner(entry.owner, owner)) entry = Attached{std::move(owner), {}};
  auto gone = [](const Held& held) { return held.holder.expired(); };
  entry.held.erase(std::remove_if(entry.held.begin(), entry.held.end(), gone), entry.held.end());
  entry.held.insert(entry.held.end(), fresh.begin(), fresh.end());
}

py::custom_type_setup collected_by_gc() {
  return py::custom_type_setup([](PyHeapTypeObject* heap_type) {
    PyTypeObject* type = &heap_type->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = &traverse_held;
    type->tp_clear = &clear_held;
  });
}

}  // namespace quillmar::pybind
