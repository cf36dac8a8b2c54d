/*
 * Publishes the limit on Python calls that stopped runs left running, as a setter and a getter on
 * the module. Both bind core functions directly, so the range and per-owner accounting the doc
 * strings describe are enforced inside set_max_abandoned_calls, not by the binding.
 */
#include "common.hpp"
#include "graph/node/node_api.hpp"
#include "quillmar_core/stoppable_calls.hpp"

namespace quillmar::pybind {
namespace {

// The per-owner share described here works out, for example, to 1024 / 4 = 256 when four owners
// hold abandoned calls, and never drops below the floor of 4.
constexpr const char* kSetMaxAbandonedCallsDoc =
    "Sets how many Python calls of stopped runs each owner may have still running before its calls are refused (1 "
    "to 1024; 32 unless set). The owner is the run's owner scope where it has one, else its engine.\n\n"
    "A run stopped by its deadline, its cancel token or Ctrl-C while Python code it called (a node, a tool, a "
    "provider, a gate, a reducer, a condition) cannot be interrupted returns at once and leaves that call to finish "
    "on a thread of its own. Only such abandoned calls count: calls of runs still going, nested runs' included, "
    "never count nor wait, however many run at once. While an owner has this many abandoned calls running (or the "
    "process 1024 and the owner its share of them: 1024 divided among the owners holding any, at least 4), each "
    "call of its runs that can be stopped fails at once with a RuntimeError that says how many of the owner's are "
    "running and where, and a stop that finds one of its calls running waits for that call (or for one of its "
    "abandoned calls to end) instead of walking away, so only that owner's run is late; on the I/O thread of "
    "asynchronous runs or an engine's worker thread, which serve other runs too, it walks away all the same. Other "
    "owners' calls, and runs with no deadline and no cancel token (which call Python where they run), are not "
    "affected. Calls already abandoned are not affected by a change.";

constexpr const char* kMaxAbandonedCallsDoc =
    "How many Python calls of stopped runs each owner may have still running before its stoppable calls are "
    "refused (see set_max_abandoned_calls).";

}  // namespace

// Registers two free functions on the module rather than on a class, so the limit applies to every
// engine and owner in the process.
void bind_abandoned_calls(py::module_& m) {
  m.def("set_max_abandoned_calls", &set_max_abandoned_calls, py::arg("limit"), kSetMaxAbandonedCallsDoc);
  m.def("max_abandoned_calls", &max_abandoned_calls, kMaxAbandonedCallsDoc);
}

}  // namespace quillmar::pybind
