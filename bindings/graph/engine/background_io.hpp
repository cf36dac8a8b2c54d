#pragma once
// The one background I/O thread of the process, on which every asynchronous run's coroutine is
// spawned, and the runs in flight on it with their cancel tokens.
#include <cstdint>
#include <functional>
#include <memory>

#include <asio/io_context.hpp>

#include "quillmar_core/cancel_token.hpp"

namespace quillmar::pybind {

// A run spawned and not yet delivered: its id, which its future's cancel() names. A resumed run
// has no token.
std::uint64_t add_in_flight_run(std::shared_ptr<graph::CancelToken> token);
void remove_in_flight_run(std::uint64_t id);
void cancel_in_flight_run(std::uint64_t id);

// Calls start(io_context&) to spawn work on the context, starting it first when needed. Throws once
// shutdown has begun. Called with the interpreter lock held.
void spawn_on_background_io(const std::function<void(asio::io_context&)>& start);

// Registers the stop of the context with the module's exit (cancelling the runs in flight). At import.
void stop_background_io_at_exit();

}  // namespace quillmar::pybind
