/*
 * Exposes the MCP client configuration to Python. The request timeout is stored as C++
 * milliseconds, read back as a datetime.timedelta, and written as a timedelta or a float of
 * seconds; both conversions load the datetime C API first and report out-of-range values as
 * OverflowError. headers is a plain read-write list of pairs, listed for hide_argument_values.
 */
#include "argument_errors.hpp"
#include "common.hpp"

#include <datetime.h>

#include <chrono>
#include <cmath>
#include <cstdint>

#include "protocols/mcp/mcp_bindings.hpp"
#include "quillmar_mcp/records.hpp"

namespace quillmar::pybind {
namespace {

using quillmar::mcp::MCPClientConfig;

constexpr std::int64_t kMsPerDay = 86400000;
constexpr std::int64_t kMaxDeltaDays = 999999999;

// The PyDelta_* macros read the PyDateTimeAPI table, so it is loaded here before any of them runs;
// a failed import leaves the Python error set and is rethrown.
void import_datetime() {
  if (!PyDateTimeAPI) {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
  }
}

[[noreturn]] void overflow(const char* message) {
  PyErr_SetString(PyExc_OverflowError, message);
  throw py::error_already_set();
}

std::chrono::milliseconds timeout_from_python(py::handle value) {
  import_datetime();
  if (PyDelta_Check(value.ptr())) {
    std::int64_t days = PyDateTime_DELTA_GET_DAYS(value.ptr());
    std::int64_t seconds = PyDateTime_DELTA_GET_SECONDS(value.ptr());
    std::int64_t micros = PyDateTime_DELTA_GET_MICROSECONDS(value.ptr());
    std::int64_t total = 0;
    // Builds total microseconds with checked arithmetic, then truncates toward zero to
    // milliseconds: days 1, seconds 2, micros 500 give 86402000500 microseconds, hence 86402000
    // ms, and timedelta(microseconds=-1), stored as days -1, seconds 86399, micros 999999, gives
    // -1 microsecond and so 0 ms.
    if (__builtin_mul_overflow(days, std::int64_t{86400}, &total) || __builtin_add_overflow(total, seconds, &total) ||
        __builtin_mul_overflow(total, std::int64_t{1000000}, &total) || __builtin_add_overflow(total, micros, &total)) {
      overflow("request_timeout is too large");
    }
    return std::chrono::milliseconds(total / 1000);
  }
  // Only a float passes this check, so a plain Python int falls through to the type error; 1.5
  // gives 1500 ms, and the cast below truncates toward zero.
  if (PyFloat_Check(value.ptr())) {
    double millis = PyFloat_AS_DOUBLE(value.ptr()) * 1000.0;
    if (std::isnan(millis)) throw py::value_error("request_timeout must not be NaN");
    // The exact range of a signed 64-bit count; infinities fall outside it.
    if (!(millis >= -9223372036854775808.0 && millis < 9223372036854775808.0)) {
      overflow("request_timeout is too large");
    }
    return std::chrono::milliseconds(static_cast<std::int64_t>(millis));
  }
  throw py::type_error("request_timeout must be a datetime.timedelta or a float number of seconds");
}

py::object timeout_to_python(std::chrono::milliseconds timeout) {
  import_datetime();
  std::int64_t millis = timeout.count();
  // Splits milliseconds into the day, second and microsecond fields a timedelta takes; 90061001 ms
  // gives days 1, seconds 3661, micros 1000.
  std::int64_t days = millis / kMsPerDay;
  std::int64_t rest = millis - days * kMsPerDay;
  std::int64_t seconds = rest / 1000;
  std::int64_t micros = (rest % 1000) * 1000;
  // days is range-checked before the int casts below.
  if (days > kMaxDeltaDays || days < -kMaxDeltaDays - 1) overflow("request_timeout does not fit a timedelta");
  PyObject* delta = PyDelta_FromDSU(static_cast<int>(days), static_cast<int>(seconds), static_cast<int>(micros));
  if (!delta) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(delta);
}

}  // namespace

void bind_mcp_client_config(py::module_& mcp) {
  auto config = py::class_<MCPClientConfig>(mcp, "MCPClientConfig")
      .def(py::init<>())
      .def_property(
          "request_timeout", [](const MCPClientConfig& config) { return timeout_to_python(config.request_timeout); },
          [](MCPClientConfig& config, py::handle value) { config.request_timeout = timeout_from_python(value); })
      .def_readwrite("headers", &MCPClientConfig::headers,
                     "Static HTTP headers as (name, value) pairs. Use this for bearer tokens that do not need "
                     "per-request refresh.");
  hide_argument_values(config, {"headers"});
}

}  // namespace quillmar::pybind
