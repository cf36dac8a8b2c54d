#pragma once
// The one background I/O thread of the process, on which every asynchronous run's coroutine is
// spawned, and the runs in flight on it.
#include <cstdint>
#include <functional>
#include <memory>

#include <asio/io_context.hpp>


namespace quillmar::pybind {

// A run spawned on the I/O thread and not yet delivered.
class InFlightRun {
 public:
  virtual ~InFlightRun() = default;
  // Asks the run to stop: its cancel token is cancelled (a resumed run has none), and a run that has
  // not started yet never starts and resolves as cancelled at once. Called with no lock of the
  // registry held, from any thread, the interpreter lock held or not.
  virtual void stop() = 0;
};

// The registry of runs in flight: `id` is what the run's future's cancel() names.
std::uint64_t add_in_flight_run(std::shared_ptr<InFlightRun> run);
void remove_in_flight_run(std::uint64_t id);
void stop_in_flight_run(std::uint64_t id);

// Calls start(io_context&) to spawn work on the context, starting it first when needed. Throws once
// shutdown has begun. Called with the interpreter lock held.
void spawn_on_background_io(const std::function<void(asio::io_context&)>& start);

// Registers the stop of the context with the module's exit (stopping the runs in flight). At import.
void stop_background_io_at_exit();

}  // namespace quillmar::pybind
