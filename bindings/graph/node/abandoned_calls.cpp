#include "common.hpp"
#include "graph/node/node_api.hpp"
#include "quillmar_core/stoppable_calls.hpp"

namespace quillmar::pybind {
namespace {

constexpr const char* kSetMaxAbandonedCallsDoc =
    "Sets how many Python calls of stopped runs each owner may have still running at once (1 to 1024; 32 unless "
    "set). The owner is the run's owner scope where it has one, else its engine.\n\n"
    "A run stopped by its deadline, its cancel token or Ctrl-C while Python code it called (a node, a tool, a "
    "provider, a gate, a reducer, a condition) cannot be interrupted returns at once and leaves that call to finish "
    "on a thread of its own. Every such call holds one of its owner's places from its start until it ends, so an "
    "owner never has more of them than this, however many runs stop together, and the process never more than "
    "1024. A call that finds its owner's places taken waits for one within its run's stop; while the owner's "
    "abandoned calls take them all, it fails at once with a RuntimeError that says how many of the owner's are "
    "running and where. Other owners' calls, and runs with no deadline and no cancel token (which call Python where "
    "they run), are not affected. Calls already placed are not affected by a change.";

constexpr const char* kMaxAbandonedCallsDoc =
    "How many Python calls of stopped runs each owner may have still running at once (see "
    "set_max_abandoned_calls).";

}  // namespace

void bind_abandoned_calls(py::module_& m) {
  m.def("set_max_abandoned_calls", &set_max_abandoned_calls, py::arg("limit"), kSetMaxAbandonedCallsDoc);
  m.def("max_abandoned_calls", &max_abandoned_calls, kMaxAbandonedCallsDoc);
}

}  // namespace quillmar::pybind
