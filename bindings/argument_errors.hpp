#pragma once
// pybind11's TypeError for arguments that match no overload repeats every argument's repr, and
// says nothing of a str refused because it holds a lone surrogate. A binding that takes a secret
// (a connection string, an API key, a bearer token, configured headers) must not let the repr
// through: it calls hide_argument_values on each such member once the member is fully defined
// (every overload of it). Members taking ids and names call explain_unencodable_arguments.
#include <initializer_list>

#include "common.hpp"

namespace quillmar::pybind {

// Replaces each named member of `cls` (a constructor, a method, or the setter of a
// property) with a wrapper that calls the original. When the original refuses its arguments, the
// wrapper raises TypeError with pybind11's list of supported signatures followed by the types of
// the arguments given, never their values; a str argument (or a str item of a list or tuple
// argument) holding a lone surrogate raises ValueError naming the argument and the position,
// without the text. Other errors pass through unchanged.
void hide_argument_values(py::handle cls, std::initializer_list<const char*> names);

// The same wrapper for members whose arguments may be shown: a refused str argument holding a lone
// surrogate raises UnicodeEncodeError naming the argument; every other refusal is pybind11's own.
void explain_unencodable_arguments(py::handle cls, std::initializer_list<const char*> names);

}  // namespace quillmar::pybind
