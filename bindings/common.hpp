#pragma once
// Included by every binding file: pybind11, the JSON conversions, the interpreter-lock helpers and
// the live-view rules for engine records shown to Python.
#include <pybind11/pybind11.h>
#include <pybind11/functional.h>
#include <pybind11/stl.h>
#include <pybind11/stl_bind.h>

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "module/live_views.hpp"
#include "quillmar_core/json.hpp"

namespace py = pybind11;

namespace quillmar::pybind {

using quillmar::json;

// The only conversions between Python objects and the engine's JSON value. Both need the
// interpreter lock. More than quillmar::kMaxJsonDepth containers open at once on a thread (a
// container that contains itself, or conversions nested through str() calls) raises RecursionError
// instead of exhausting the C++ stack; an engine value converted on its own (an accepted value in
// its envelopes) may hold up to quillmar::kMaxJsonWalkDepth.
json py_to_json(py::handle obj);
py::object json_to_py(const json& value);

// True while the interpreter can still run Python code from any thread.
bool interpreter_alive() noexcept;

// Whether the calling thread is the interpreter's main thread, where signal handlers (Ctrl-C) run
// and interrupt blocking Python code. Needs no lock.
bool on_python_main_thread() noexcept;
// Notes the main thread for on_python_main_thread. At import, under the lock.
void note_python_main_thread();

// A Python object kept by engine code beyond one call. The last owner drops the reference under
// the interpreter lock (or leaks it when the interpreter is already finalising).
std::shared_ptr<py::object> hold_py(py::object obj);

// The pybind11 cast error for an object that has no conversion to the wanted engine type.
[[noreturn]] void throw_cast_error(py::handle obj);
std::string cast_error_text(py::handle obj);

// The cast error for `result`, which Python code returned where the engine needs another type,
// raised as a Python RuntimeError whose cause, a TypeError, says "<callee> returned <type>; it must
// return <expected>" (for a coroutine also that the callee must be a plain def; it is closed).
// Needs the interpreter lock.
[[noreturn]] void throw_result_cast_error(py::handle result, const std::string& callee, const std::string& expected);

// Raises the Python exception `type(message)` with a TypeError(explanation) as its cause, so a
// fixed message keeps its text and the traceback still says what went wrong. Needs the lock.
[[noreturn]] void throw_explained(PyObject* type, const std::string& message, const std::string& explanation);

// What py::error_already_set::what() says ("Type: message" and the frames), made where a failure
// to allocate is an exception: what() is noexcept and ends the process when it cannot allocate.
// Needs the lock.
std::string python_error_text(const py::error_already_set& error);

// A Python exception on its way through engine code, which may keep it and throw it again (a
// dispatch rethrows a chunk callback's failure at later chunks and when the provider returns), while
// Python code may have caught it in between and carried on. Every time it reaches Python, the
// module's exception translator raises the same exception object again; a py::error_already_set
// can be raised only once, and a second raise aborts the process. what() needs no interpreter lock.
class PythonError : public std::exception {
 public:
  explicit PythonError(const py::error_already_set& error);  // takes the lock
  const char* what() const noexcept override { return message_.c_str(); }
  // Sets it as the pending Python error. Needs the lock.
  void restore() const;

 private:
  std::shared_ptr<py::object> raised_;  // (type, value, traceback)
  std::string message_;
};

// A KeyboardInterrupt or SystemExit raised by Python code that engine code called on a thread that
// waits in a blocking binding (module/signal_watch.hpp) also stops that binding's work, which raises
// it to its caller. Takes the lock.
void pass_to_waiting_call(const py::error_already_set& error);

// Runs `body`, Python work done for engine code (it takes the interpreter lock itself or runs under
// it): a Python exception leaves it as a PythonError, never as the py::error_already_set.
template <typename Body>
decltype(auto) call_python(Body&& body) {
  try {
    return std::forward<Body>(body)();
  } catch (const py::error_already_set& error) {
    pass_to_waiting_call(error);
    throw PythonError(error);
  }
}

void register_python_error_translator();

// Closes `obj` when it is a coroutine, which the engine never awaits; true when it was one.
bool close_coroutine(py::handle obj);
extern const char* const kPlainDefHint;  // what a callee that returned a coroutine must change

// A callable's __qualname__ ("Lookup.execute"), or its type's when it has none.
std::string callable_name(py::handle callable);

// For a str with no UTF-8 form (it holds a lone surrogate): raises UnicodeEncodeError at the first
// surrogate, its reason saying where the text was found ("surrogates not allowed in " + where).
[[noreturn]] void throw_unencodable(py::handle text, const std::string& where);
// The index of the first surrogate code point of a str (its length when there is none).
Py_ssize_t first_surrogate(py::handle text);

}  // namespace quillmar::pybind
