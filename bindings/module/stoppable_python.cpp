#include "module/stoppable_python.hpp"

#include "quillmar_core/errors.hpp"
#include "quillmar_core/wait_watch.hpp"

namespace quillmar::pybind {

bool runs_in_place(const CallStop& stop) {
  if (!stop.token && !stop.deadline) return true;
  if (stop.sources == StopSources::Nothing) return true;
  // A thread that holds the interpreter lock (engine code that Python called without letting it
  // go) cannot wait for a helper, which would need the lock.
  if (PyGILState_Check()) return true;
  return stop.sources == StopSources::SignalsOnly && on_python_main_thread();
}

void throw_call_stopped(const CallStop& stop, StoppableCallEnd end, const std::string& what) {
  const bool late = stop.deadline && std::chrono::steady_clock::now() >= *stop.deadline;
  const std::string where = end == StoppableCallEnd::NotStarted ? "before " + what + " started" : "while " + what + " ran";
  throw graph::CancelledError((late ? "deadline exceeded (" : "run cancelled (") + where + ")");
}

}  // namespace quillmar::pybind
