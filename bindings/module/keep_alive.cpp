/*
 * Adds pybind11's keep-alive link from nurse to patient only when pybind11's recorded patients of
 * nurse do not list patient already, so repeated calls never stack duplicate links.
 */
#include "module/keep_alive.hpp"

#include <algorithm>

namespace quillmar::pybind {

void keep_alive_once(py::handle nurse, py::handle patient) {
  if (!nurse || !patient || patient.is_none()) return;
  bool linked = false;
  py::detail::with_internals([&](py::detail::internals& internals) {
    auto found = internals.patients.find(nurse.ptr());
    if (found != internals.patients.end())
      linked = std::find(found->second.begin(), found->second.end(), patient.ptr()) != found->second.end();
  });
  if (!linked) py::detail::keep_alive_impl(nurse, patient);
}

}  // namespace quillmar::pybind
