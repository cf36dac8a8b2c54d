/*
 * Keeps a thread_local mark of whether each thread holds the background I/O thread, and each scope
 * restores the previous mark, so nested holds unwind correctly.
 */
#include "module/background_io_hold.hpp"

#include <utility>

namespace quillmar::pybind {
namespace {

thread_local bool holds_io = false;

}  // namespace

bool holds_background_io() noexcept { return holds_io; }

BackgroundIoHold::BackgroundIoHold(bool held) noexcept : previous_(holds_io) { holds_io = held; }

BackgroundIoHold::~BackgroundIoHold() { holds_io = previous_; }

std::function<void()> held_as_caller(std::function<void()> job) {
  // A job from an unmarked caller runs unwrapped, and the running thread's own mark stays as it
  // is.
  if (!holds_io) return job;
  return [job = std::move(job)]() mutable {
    BackgroundIoHold held(true);
    job();
  };
}

}  // namespace quillmar::pybind
