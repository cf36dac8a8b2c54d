#pragma once
// Included by every binding file: pybind11, the JSON conversions, the interpreter-lock helpers and
// the live-view rules for engine records shown to Python.
#include <pybind11/pybind11.h>
#include <pybind11/functional.h>
#include <pybind11/stl.h>
#include <pybind11/stl_bind.h>

#include <memory>
#include <string>

#include "module/live_views.hpp"
#include "quillmar_core/json.hpp"

namespace py = pybind11;

namespace quillmar::pybind {

using quillmar::json;

// The only conversions between Python objects and the engine's JSON value. Both need the
// interpreter lock. More than kMaxJsonDepth containers open at once on a thread (a container that
// contains itself, or conversions nested through str() calls) raises RecursionError instead of
// exhausting the C++ stack.
constexpr int kMaxJsonDepth = 1000;
json py_to_json(py::handle obj);
py::object json_to_py(const json& value);

// True while the interpreter can still run Python code from any thread.
bool interpreter_alive() noexcept;

// A Python object kept by engine code beyond one call. The last owner drops the reference under
// the interpreter lock (or leaks it when the interpreter is already finalising).
std::shared_ptr<py::object> hold_py(py::object obj);

// The pybind11 cast error for an object that has no conversion to the wanted engine type.
[[noreturn]] void throw_cast_error(py::handle obj);

// For a str with no UTF-8 form (it holds a lone surrogate): raises UnicodeEncodeError at the first
// surrogate, its reason saying where the text was found ("surrogates not allowed in " + where).
[[noreturn]] void throw_unencodable(py::handle text, const std::string& where);
// The index of the first surrogate code point of a str (its length when there is none).
Py_ssize_t first_surrogate(py::handle text);

}  // namespace quillmar::pybind
