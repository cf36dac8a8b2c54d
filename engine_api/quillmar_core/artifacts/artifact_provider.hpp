#pragma once
// The engine's interface to one generator of artifacts.
#include <functional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "quillmar_core/artifacts/artifact.hpp"

namespace quillmar {

using ArtifactEventSink = std::function<void(const ArtifactEvent&)>;

// Concrete providers own their transport and implement the asynchronous side; execute() drives it.
// The request passed to submit, poll and cancel outlives the awaitable they return.
class ArtifactProvider {
 public:
  virtual ~ArtifactProvider() = default;
  virtual std::string get_name() const = 0;
  virtual std::vector<ArtifactExecutionMode> modes() const = 0;

  // Starts the operation. In Stream mode the provider hands each event to `sink` as it arrives and
  // returns the final operation; otherwise it returns the operation as the provider first reports
  // it (terminal, or queued or running with an id to poll).
  virtual asio::awaitable<ArtifactOperation> submit(const ArtifactRequest& request, ArtifactEventSink sink) = 0;
  // The current state of the operation `id`. Throwing means this attempt told nothing.
  virtual asio::awaitable<ArtifactOperation> poll(const ArtifactRequest& request, std::string id) = 0;
  // Asks the provider to stop the operation `id`.
  virtual asio::awaitable<void> cancel(const ArtifactRequest& request, std::string id) = 0;

  // Runs `request` to a terminal operation on the calling thread, or throws.
  // - A request whose token is already cancelled ends Cancelled without calling the provider; a
  //   mode the provider lacks throws std::invalid_argument.
  // - OneShot and Stream: submit must end the operation, else it ends Failed "protocol". Stream
  //   events are numbered 1, 2, ... and carry the operation's id; the artifacts of Artifact events
  //   are listed in the result.
  // - LongRunning: polls up to poll.max_attempts times, waiting poll.interval (at least zero)
  //   before each; a poll that throws uses up its attempt. When the attempts run out the provider
  //   is asked once to cancel and the operation ends TimedOut "poll_exhausted", its message naming
  //   the last poll's error when that poll threw.
  // - Cancelling the request's token ends any wait at once; the provider is asked once (for at
  //   most two seconds) to cancel an operation whose id is known, and the operation ends Cancelled.
  // - submit is called once and never retried; a submit that throws makes execute throw.
  // `on_event` (may be empty) receives the stream's events on the calling thread.
  ArtifactOperation execute(ArtifactRequest request, ArtifactEventSink on_event);

 private:
  // The body of execute. It is virtual only so that it runs in the shared object that built the
  // provider: every shared object that links the engine statically has its own copy of asio, and
  // the event loop must be driven by the copy the provider's coroutines were compiled with.
  virtual ArtifactOperation drive_to_end(ArtifactRequest request, ArtifactEventSink on_event);
};

}  // namespace quillmar
