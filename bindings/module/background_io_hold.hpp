#pragma once
// Which threads hold the engine's background I/O thread: that thread itself, and a thread that runs
// a call the I/O thread waits for (the helper running a Python node, tool, provider, gate, reducer
// or condition of an asynchronous run, at any depth of nesting). An asynchronous run started from
// code on such a thread would wait for the I/O thread that the code keeps from going on.
#include <functional>

namespace quillmar::pybind {

// Whether the calling thread holds the background I/O thread.
bool holds_background_io() noexcept;

// Marks the calling thread as holding it (or not) while it lives; the previous mark comes back.
class BackgroundIoHold {
 public:
  explicit BackgroundIoHold(bool held) noexcept;
  ~BackgroundIoHold();
  BackgroundIoHold(const BackgroundIoHold&) = delete;
  BackgroundIoHold& operator=(const BackgroundIoHold&) = delete;

 private:
  bool previous_;
};

// `job`, made to run on another thread while the calling thread waits for it: it holds what the
// calling thread holds.
std::function<void()> held_as_caller(std::function<void()> job);

}  // namespace quillmar::pybind
