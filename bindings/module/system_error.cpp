/*
 * Turns std::system_error into a Python RuntimeError and JsonDepthError into a RecursionError,
 * through pybind11 exception translators that the two register functions install.
 */
#include <cstdio>
#include <system_error>

#include "module/registration.hpp"

namespace quillmar::pybind {

// Every byte outside printable ASCII becomes \xHH, so the message is always plain ASCII.
std::string escape_nonprintable(const char* text) {
  std::string out;
  if (!text) return out;
  for (const char* p = text; *p; ++p) {
    auto byte = static_cast<unsigned char>(*p);
    if (byte >= 0x20 && byte <= 0x7E) {
      out.push_back(static_cast<char>(byte));
    } else {
      char buf[5];
      // Example: byte 0x0A becomes the four characters \x0a; buf holds those four plus the
      // terminator.
      std::snprintf(buf, sizeof buf, "\\x%02x", byte);
      out += buf;
    }
  }
  return out;
}

void translate_system_error(std::exception_ptr error) {
  if (!error) return;
  // An exception of another type matches no catch and propagates out, so pybind11 goes on to its
  // other translators.
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    // Both the category name and what() are escaped, since either may carry arbitrary bytes.
    std::string message = "system error [category=" + escape_nonprintable(e.code().category().name()) +
                          ", code=" + std::to_string(e.code().value()) +
                          "]: " + escape_nonprintable(e.what());
    PyErr_SetString(PyExc_RuntimeError, message.c_str());
  }
}

void register_system_error_translator() { py::register_exception_translator(&translate_system_error); }

void register_json_depth_translator() {
  py::register_exception_translator([](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const JsonDepthError& e) {
      PyErr_SetString(PyExc_RecursionError, e.what());
    }
  });
}

}  // namespace quillmar::pybind
