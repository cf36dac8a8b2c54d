#include "common.hpp"
#include "graph/node/node_api.hpp"
#include "quillmar_core/stoppable_calls.hpp"

namespace quillmar::pybind {
namespace {

constexpr const char* kSetMaxAbandonedCallsDoc =
    "Sets how many Python calls of stopped runs may still be running at once (1 to 1024; 32 unless set).\n\n"
    "A run stopped by its deadline, its cancel token or Ctrl-C while Python code it called (a node, a tool, a "
    "provider, a gate, a reducer, a condition) cannot be interrupted returns at once and leaves that call to finish "
    "on a thread of its own. While this many such calls are running, a call that would need another thread fails at "
    "once with a RuntimeError that says how many are running and where. Calls already running are not affected.";

constexpr const char* kMaxAbandonedCallsDoc =
    "How many Python calls of stopped runs may still be running at once (see set_max_abandoned_calls).";

}  // namespace

void bind_abandoned_calls(py::module_& m) {
  m.def("set_max_abandoned_calls", &set_max_abandoned_calls, py::arg("limit"), kSetMaxAbandonedCallsDoc);
  m.def("max_abandoned_calls", &max_abandoned_calls, kMaxAbandonedCallsDoc);
}

}  // namespace quillmar::pybind
