/*
 * Runs one artifact request against a provider to its end, synchronously. drive_to_end checks
 * cancellation and mode support, swaps in a watched cancel token, and runs the drive coroutine on
 * a private io_context whose completion handler stops it. drive submits the request, collecting
 * stream events through a StreamTally, then returns a terminal operation at once or, in
 * long-running mode, polls it with poll_to_end. Every wait goes through await_unless_stopped, so
 * cancellation or a time limit abandons the awaited call, after which stop_remote asks the
 * provider to cancel within kCancelLimit. Error texts are redacted before the result is returned.
 */
#include "quillmar_core/artifacts/artifact_provider.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "quillmar_core/async_signal.hpp"
#include "quillmar_core/redact.hpp"
#include "quillmar_core/started_operation.hpp"
#include "quillmar_core/cancel_token.hpp"
#include "quillmar_core/linked_cancel_token.hpp"
#include "quillmar_core/text_lookup.hpp"
#include "quillmar_core/wait_watch.hpp"

namespace quillmar {
namespace {

using Clock = std::chrono::steady_clock;
using TokenPtr = std::shared_ptr<graph::CancelToken>;

// How long a provider is given to cancel an operation the engine gives up on.
constexpr std::chrono::seconds kCancelLimit{2};

template <class T>
struct CallOutcome {
  // Shared between the spawned call's completion handler and the awaiting coroutine; the mutex
  // guards the handover, and done tells a finished call from an abandoned one.
  std::mutex mutex;
  bool done = false;
  T value{};
  std::exception_ptr error;
};

// Awaits `call`, run as its own coroutine on the current executor. Returns nothing when `token`
// fires or `limit` passes first; the call is then abandoned and ends with the executor. A call
// that fails because the token fired counts as stopped too.
template <class T>
asio::awaitable<std::optional<T>> await_unless_stopped(asio::awaitable<T> call, TokenPtr token,
                                                       std::optional<Clock::duration> limit = std::nullopt) {
  auto executor = co_await asio::this_coro::executor;
  // Held by shared_ptr so the completion handler can still write to it after this coroutine has
  // returned on a stop.
  auto outcome = std::make_shared<CallOutcome<T>>();
  AsyncSignal wake;
  asio::co_spawn(executor, std::move(call), [outcome, wake](std::exception_ptr error, T value) {
    {
      std::lock_guard lock(outcome->mutex);
      outcome->done = true;
      outcome->value = std::move(value);
      outcome->error = error;
    }
    wake.fire();
  });
  std::optional<Clock::time_point> deadline;
  if (limit) deadline = Clock::now() + *limit;
  // Wakes on whichever comes first: the call's signal, the token, or the deadline.
  co_await await_signal_or_stop(wake, token, deadline);

  std::lock_guard lock(outcome->mutex);
  // Not done means the stop or deadline won; an error while the token is cancelled is taken as the
  // call reacting to the stop, not as a failure.
  if (!outcome->done || (outcome->error && token && token->is_cancelled())) co_return std::nullopt;
  if (outcome->error) std::rethrow_exception(outcome->error);
  co_return std::move(outcome->value);
}

// A timer wait made awaitable so await_unless_stopped can cut it short; it always yields true,
// leaving nullopt to mean stopped.
asio::awaitable<bool> sleep_for(Clock::duration delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  StartedOperation<std::error_code> slept;
  timer.async_wait(slept.handler());
  co_await slept.wait();
  co_return true;
}

// Wraps the void cancel call in a bool result, since await_unless_stopped needs a value type T.
asio::awaitable<bool> cancel_call(ArtifactProvider& provider, const ArtifactRequest& request, std::string id) {
  co_await provider.cancel(request, std::move(id));
  co_return true;
}

ArtifactOperation ended(ArtifactOperation operation, ArtifactOperationStatus status, std::string code,
                        std::string message) {
  operation.status = status;
  operation.error_code = std::move(code);
  operation.error_message = std::move(message);
  return operation;
}

ArtifactOperation cancelled_operation(ArtifactOperation operation) {
  return ended(std::move(operation), ArtifactOperationStatus::Cancelled, "cancelled",
               "the request's cancel token was cancelled");
}

// One request to the provider to stop `id`, bounded in time; its failure changes nothing.
asio::awaitable<void> stop_remote(ArtifactProvider& provider, const ArtifactRequest& request, const std::string& id) {
  // An operation without an id cannot be named to the provider, so nothing is sent.
  if (id.empty()) co_return;
  try {
    // No token is passed, since the request's token has usually fired already; kCancelLimit alone
    // bounds this call.
    co_await await_unless_stopped(cancel_call(provider, request, id), nullptr, kCancelLimit);
  } catch (const std::exception&) {
  }
}

asio::awaitable<ArtifactOperation> cancelled(ArtifactProvider& provider, const ArtifactRequest& request,
                                             ArtifactOperation operation) {
  co_await stop_remote(provider, request, operation.id);
  co_return cancelled_operation(std::move(operation));
}

// The events of a stream as the caller sees them: numbered, carrying the operation's id. A stream
// is about one operation: an event naming another one is not passed on, and marks the stream mixed.
struct StreamTally {
  ArtifactEventSink on_event;
  std::string operation_id;
  std::uint64_t sequence = 0;
  std::vector<Artifact> artifacts;
  bool mixed = false;

  void record(const ArtifactEvent& event) {
    // Once mixed, every later event is dropped too.
    if (mixed) return;
    if (names_another(event.operation_id)) {
      mixed = true;
      return;
    }
    ArtifactEvent stamped = event;
    // The first event carrying an id fixes operation_id; later events without one are stamped with
    // it.
    if (stamped.operation_id.empty()) {
      stamped.operation_id = operation_id;
    } else {
      operation_id = stamped.operation_id;
    }
    // Sequence numbers start at 1 and count only events passed on.
    stamped.sequence = ++sequence;
    if (stamped.kind == ArtifactEventKind::Artifact && stamped.artifact) artifacts.push_back(*stamped.artifact);
    if (on_event) on_event(stamped);
  }

  bool names_another(const std::string& id) const {
    return !id.empty() && !operation_id.empty() && id != operation_id;
  }

  // The streamed artifacts first, then those only the final operation names (by identity and URI).
  void list_artifacts(ArtifactOperation& operation) const {
    if (operation.id.empty()) operation.id = operation_id;
    std::vector<std::string> streamed_keys;
    streamed_keys.reserve(artifacts.size());
    for (const Artifact& seen : artifacts) streamed_keys.push_back(artifact_key(seen));
    const text_lookup::TextSet streamed(streamed_keys);
    std::vector<Artifact> listed = artifacts;
    for (auto& artifact : operation.artifacts) {
      // Streamed A and B with a final listing of B and C gives A, B, C.
      if (!streamed.contains(artifact_key(artifact))) listed.push_back(std::move(artifact));
    }
    operation.artifacts = std::move(listed);
  }

  // Identity and URI in one text; the identity's length keeps the two apart.
  static std::string artifact_key(const Artifact& artifact) {
    // Identity 'ab' with uri 'c' gives '2:abc', which differs from identity 'a' with uri 'bc',
    // '1:abc'.
    return std::to_string(artifact.identity.size()) + ':' + artifact.identity + artifact.uri;
  }
};

asio::awaitable<ArtifactOperation> poll_to_end(ArtifactProvider& provider, const ArtifactRequest& request,
                                               ArtifactOperation operation) {
  const std::string id = operation.id;
  // A negative interval is clamped to zero.
  const auto interval = std::max(request.poll.interval, std::chrono::milliseconds(0));
  std::string last_failure;  // why the latest poll told nothing, when it did not
  // A max_attempts of zero skips polling and reports the timeout at once.
  for (std::uint32_t attempt = 0; attempt < request.poll.max_attempts; ++attempt) {
    // Each poll, the first included, is preceded by a wait of one interval.
    if (!co_await await_unless_stopped(sleep_for(interval), request.cancel_token)) {
      co_return co_await cancelled(provider, request, std::move(operation));
    }
    std::optional<ArtifactOperation> polled;
    bool answered = true;
    try {
      polled = co_await await_unless_stopped(provider.poll(request, id), request.cancel_token);
    } catch (const std::exception& error) {
      answered = false;
      last_failure = outside_error_text(error.what());
    }
    // A failed poll uses up an attempt without ending the loop; its text is kept for the timeout
    // message.
    if (!answered) continue;
    last_failure.clear();
    // nullopt here means the token fired during the poll.
    if (!polled) co_return co_await cancelled(provider, request, std::move(operation));
    if (!polled->id.empty() && polled->id != id) {
      // Another operation's state is no answer about this one, which is left unfollowed.
      co_await stop_remote(provider, request, id);
      co_return ended(std::move(operation), ArtifactOperationStatus::Failed, "protocol",
                      "the poll of operation '" + id + "' was answered with another operation");
    }
    operation = std::move(*polled);
    // A poll result without an id keeps the id being followed.
    if (operation.id.empty()) operation.id = id;
    if (operation.terminal()) co_return operation;
  }
  // Out of attempts: the provider is asked to cancel before the operation is reported as timed
  // out.
  co_await stop_remote(provider, request, id);
  std::string message = "the operation did not finish within " + std::to_string(request.poll.max_attempts) + " polls";
  if (!last_failure.empty()) message += "; the last poll failed: " + last_failure;
  co_return ended(std::move(operation), ArtifactOperationStatus::TimedOut, "poll_exhausted", std::move(message));
}

asio::awaitable<ArtifactOperation> drive(ArtifactProvider& provider, const ArtifactRequest& request,
                                         StreamTally& tally) {
  ArtifactEventSink sink;
  // Only stream mode gets a sink; through it the tally records events, and can learn the operation
  // id, during submit.
  if (request.mode == ArtifactExecutionMode::Stream) sink = [&tally](const ArtifactEvent& event) { tally.record(event); };
  auto submitted = co_await await_unless_stopped(provider.submit(request, std::move(sink)), request.cancel_token);
  // Stopped during submit: the only id known is one the stream may already have reported.
  if (!submitted) {
    ArtifactOperation known;
    known.id = tally.operation_id;
    co_return co_await cancelled(provider, request, std::move(known));
  }
  ArtifactOperation operation = std::move(*submitted);
  // Checked before the terminal test, so even a finished operation is rejected when its events
  // named another.
  if (tally.mixed || tally.names_another(operation.id)) {
    ArtifactOperation known;
    known.id = tally.operation_id;
    co_return ended(std::move(known), ArtifactOperationStatus::Failed, "protocol",
                    "the event stream of operation '" + tally.operation_id + "' named another operation");
  }
  if (operation.terminal()) co_return operation;
  // Only long-running operations may come back unfinished.
  if (request.mode != ArtifactExecutionMode::LongRunning) {
    co_return ended(std::move(operation), ArtifactOperationStatus::Failed, "protocol",
                    std::string("the provider left a ") + to_string(request.mode) + " operation unfinished");
  }
  if (operation.id.empty()) {
    co_return ended(std::move(operation), ArtifactOperationStatus::Failed, "protocol",
                    "the provider gave no operation id to poll");
  }
  co_return co_await poll_to_end(provider, request, std::move(operation));
}

}  // namespace

ArtifactOperation ArtifactProvider::execute(ArtifactRequest request, ArtifactEventSink on_event) {
  return drive_to_end(std::move(request), std::move(on_event));
}

ArtifactOperation ArtifactProvider::drive_to_end(ArtifactRequest request, ArtifactEventSink on_event) {
  // An already cancelled token yields a cancelled, empty operation without calling the provider.
  if (request.cancel_token && request.cancel_token->is_cancelled()) return cancelled_operation({});
  auto supported = modes();
  if (std::find(supported.begin(), supported.end(), request.mode) == supported.end()) {
    throw std::invalid_argument("artifact provider '" + get_name() + "' does not support the " +
                                to_string(request.mode) + " mode");
  }
  // From here on every wait watches stop.token() instead of the caller's token; stop lives until
  // this function returns.
  LinkedCancelToken stop = LinkedCancelToken::watched(request.cancel_token);
  request.cancel_token = stop.token();
  // tally must outlive the coroutine, which holds references to it through the sink.
  StreamTally tally{std::move(on_event)};
  std::optional<ArtifactOperation> result;
  std::exception_ptr error;
  {
    // Calls abandoned on cancellation are destroyed with this context, before the request.
    asio::io_context context(1);
    asio::co_spawn(context, drive(*this, request, tally),
                   [&](std::exception_ptr failure, ArtifactOperation operation) {
                     error = failure;
                     result = std::move(operation);
                     // Stopping the context lets run_watched return once drive has completed.
                     context.stop();
                   });
    run_watched(context);
  }
  // An exception thrown inside drive reaches the caller unchanged.
  if (error) std::rethrow_exception(error);
  // Only stream mode merges the streamed artifacts into the result.
  if (request.mode == ArtifactExecutionMode::Stream) tally.list_artifacts(*result);
  // The provider's error texts may quote a credential or carry a Python traceback.
  result->error_code = redact_error_text(result->error_code);
  result->error_message = redact_error_text(result->error_message);
  return std::move(*result);
}

}  // namespace quillmar
