/*
 * Works on pybind11's instance records so that Python views into engine storage can follow or
 * outlive that storage. views_at finds the non-owning instances of a type whose value sits at an
 * address, repoint moves a view to a new address, and adopt makes a view the owner of a copy. Both
 * repoint and adopt deregister the instance at its old address before changing its value pointer,
 * so the registry never holds a stale entry.
 */
#include "common.hpp"

namespace quillmar::pybind::live_views {

const py::detail::type_info* bound_type(const std::type_info& type) { return py::detail::get_type_info(type); }

std::vector<py::detail::instance*> views_at(const void* address, const py::detail::type_info* type) {
  std::vector<py::detail::instance*> found;
  py::detail::with_instance_map(address, [&](py::detail::instance_map& instances) {
    auto range = instances.equal_range(address);
    for (auto it = range.first; it != range.second; ++it) {
      py::detail::instance* instance = it->second;
      // Owning instances are skipped: only views refer to storage they do not own.
      if (instance->owned) continue;
      auto holder = instance->get_value_and_holder(type, /*throw_if_missing=*/false);
      // An instance registered at this address under another type has no holder for `type`, or one
      // that points elsewhere, and is left out.
      if (holder && holder.value_ptr() == address) found.push_back(instance);
    }
  });
  return found;
}

void repoint(py::detail::instance* view, const py::detail::type_info* type, void* address) {
  auto holder = view->get_value_and_holder(type);
  py::detail::deregister_instance(view, holder.value_ptr(), type);
  holder.set_instance_registered(false);
  holder.value_ptr() = address;
  py::detail::register_instance(view, address, type);
  holder.set_instance_registered();
}

void adopt(py::detail::instance* view, const py::detail::type_info* type, void* copy) {
  auto holder = view->get_value_and_holder(type);
  py::detail::deregister_instance(view, holder.value_ptr(), type);
  holder.set_instance_registered(false);
  holder.value_ptr() = copy;
  // Marked as owner, the instance now frees the copy when it is destroyed.
  view->owned = true;
  // Registers the instance at its new address and builds the holder that now owns `copy`.
  type->init_instance(view, nullptr);
}

}  // namespace quillmar::pybind::live_views
