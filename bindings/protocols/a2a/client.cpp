/*
 * Exposes the A2A client to Python, held by shared_ptr. The blocking calls, card fetch, send, get
 * and cancel, each run their client method through wait_for_engine, while set_timeout first
 * converts a Python float to whole seconds. The constructor is listed for hide_argument_values.
 */
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "argument_errors.hpp"
#include "common.hpp"
#include "module/signal_watch.hpp"
#include "protocols/a2a/a2a_bindings.hpp"
#include "quillmar_a2a/client.hpp"

namespace quillmar::pybind {
namespace {

using quillmar::a2a::A2AClient;

// Whole seconds toward zero, as a 32-bit count; values that have none raise instead.
std::chrono::seconds whole_seconds(double seconds) {
  // NaN is rejected first so it raises ValueError; otherwise every comparison below would be false
  // and it would surface as an OverflowError.
  if (std::isnan(seconds)) throw py::value_error("timeout must not be NaN");
  double truncated = std::trunc(seconds);
  // The negated conjunction also catches both infinities, which fail one bound. For example 2.9
  // becomes 2 s, -0.5 becomes 0 s, and 1e10 raises OverflowError.
  if (!(truncated >= std::numeric_limits<std::int32_t>::min() && truncated <= std::numeric_limits<std::int32_t>::max())) {
    // Setting the Python error and throwing error_already_set makes Python see OverflowError with
    // this message rather than a translated C++ exception.
    PyErr_SetString(PyExc_OverflowError, "timeout is out of range");
    throw py::error_already_set();
  }
  return std::chrono::seconds(static_cast<std::int32_t>(truncated));
}

}  // namespace

void bind_a2a_client(py::module_& a2a) {
  auto client = py::class_<A2AClient, std::shared_ptr<A2AClient>>(
      a2a, "A2AClient",
      "Client for an A2A endpoint. Each method opens an ephemeral HTTP connection \xE2\x80\x94 the client is "
      "thread-safe with no shared session state.")
      .def(py::init<std::string>(), py::arg("base_url"),
           "Construct a client against an agent's base URL (e.g. 'https://agent.example.com'). The /.well-known "
           "card path is appended automatically on discovery.")
      .def(
          "set_timeout", [](A2AClient& client, double seconds) { client.set_timeout(whole_seconds(seconds)); },
          py::arg("seconds"), "Override the default 30 s per-request timeout.")
      .def(
          "fetch_agent_card",
          [](A2AClient& client, bool force) { return wait_for_engine([&] { return client.fetch_agent_card(force); }); },
          py::arg("force") = false, "GET /.well-known/agent-card.json. Cached after first call unless `force=True`.")
      .def(
          "send_message",
          [](A2AClient& client, const std::string& text, const std::string& task_id, const std::string& context_id) {
            // The Python defaults for task_id and context_id are empty strings, and
            // send_message_sync receives them unchanged.
            return wait_for_engine([&] { return client.send_message_sync(text, task_id, context_id); });
          },
          py::arg("text"), py::arg("task_id") = "", py::arg("context_id") = "",
          "Send `text` as a single TextPart; returns the resulting Task. Pass `task_id`/`context_id` to continue an "
          "existing conversation.")
      .def(
          "get_task",
          [](A2AClient& client, const std::string& task_id, std::int32_t history_length) {
            // history_length defaults to 0 on the Python side and reaches get_task as a 32-bit
            // integer.
            return wait_for_engine([&] { return client.get_task(task_id, history_length); });
          },
          py::arg("task_id"), py::arg("history_length") = 0, "Fetch a snapshot of an existing task by id.")
      .def(
          "cancel_task",
          [](A2AClient& client, const std::string& task_id) {
            return wait_for_engine([&] { return client.cancel_task(task_id); });
          },
          py::arg("task_id"), "Request cancellation of a running task.")
      .def_property_readonly("base_url", [](const A2AClient& client) { return client.base_url(); });
  // A base URL may carry credentials.
  hide_argument_values(client, {"__init__"});
}

}  // namespace quillmar::pybind
