#pragma once
// Keep-alive links that do not pile up: linking the same pair again adds nothing.
#include "common.hpp"

namespace quillmar::pybind {

// Makes `nurse` keep `patient` alive until `nurse` is destroyed (pybind11's keep-alive relation),
// unless that link exists already. None is never linked. Needs the interpreter lock.
void keep_alive_once(py::handle nurse, py::handle patient);

}  // namespace quillmar::pybind
