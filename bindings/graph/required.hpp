#pragma once
// Arguments taken as pointers so that None reaches the binding: a record that is required but given
// as None raises RuntimeError with an empty message, as pybind11's reference casts do.
#include <stdexcept>

#include "common.hpp"

namespace quillmar::pybind {

template <typename T>
T& required(T* value) {
  if (!value) throw std::runtime_error("");
  return *value;
}

}  // namespace quillmar::pybind
