#pragma once
// Python code a run calls, made so that the run's stop ends the wait for it: unless nothing can
// stop the run, or only Ctrl-C and the call is made on the main thread (where Ctrl-C interrupts the
// code itself), the code runs on the calling thread's helper while this thread waits
// (quillmar_core/stoppable_calls.hpp). A stopped run drops what the code returns late.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "common.hpp"
#include "module/background_io_hold.hpp"
#include "module/python_entry.hpp"
#include "quillmar_core/stoppable_calls.hpp"

namespace quillmar::pybind {

// Whether the call is made on the calling thread: nothing can stop its run, or nothing but Ctrl-C,
// which reaches Python code on the main thread, or the thread holds the interpreter lock.
bool runs_in_place(const CallStop& stop);

// Throws the error of a call that the stop walked away from (`end` NotStarted or Abandoned):
// "deadline exceeded (while <what> ran)", "run cancelled (before <what> started)".
[[noreturn]] void throw_call_stopped(const CallStop& stop, StoppableCallEnd end, const std::string& what);

// Runs `body` (Python work that takes the lock itself) through call_python, where runs_in_place
// says, or on the thread's helper. The body owns what it reads, since it may outlive the wait.
// `what` names the call ("reducer 'total'"). A stopped call throws as throw_call_stopped.
template <typename Body>
auto call_python_unless_stopped(const CallStop& stop, Body body, const std::string& what) -> decltype(body()) {
  using Result = decltype(body());
  if (runs_in_place(stop)) return call_python(body);
  std::function<std::string()> named = [&what] { return what; };
  if constexpr (std::is_void_v<Result>) {
    std::function<void()> job = [body = std::move(body)]() mutable {
      keep_thread_state_for_this_thread();
      call_python(body);
    };
    const StoppableCallEnd end = call_unless_stopped(held_as_caller(std::move(job)), stop, named);
    if (end != StoppableCallEnd::Finished) throw_call_stopped(stop, end, what);
  } else {
    auto result = std::make_shared<std::optional<Result>>();
    std::function<void()> job = [result, body = std::move(body)]() mutable {
      keep_thread_state_for_this_thread();
      result->emplace(call_python(body));
    };
    const StoppableCallEnd end = call_unless_stopped(held_as_caller(std::move(job)), stop, named);
    if (end != StoppableCallEnd::Finished) throw_call_stopped(stop, end, what);
    return std::move(**result);
  }
}

}  // namespace quillmar::pybind
