#pragma once
// The provider-neutral vocabulary of generated content: how a provider delivers, an operation's
// lifecycle, streaming events, and the records of a request and its result.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar_core/cancel_token.hpp"
#include "quillmar_core/json.hpp"

namespace quillmar {

enum class ArtifactExecutionMode : std::uint8_t { OneShot = 0, Stream = 1, LongRunning = 2 };

enum class ArtifactOperationStatus : std::uint8_t {
  Queued = 0,
  Running = 1,
  Succeeded = 2,
  Failed = 3,
  Cancelled = 4,
  TimedOut = 5,
};

enum class ArtifactEventKind : std::uint8_t { Progress = 0, Artifact = 1, State = 2 };

// Generated content stays at `uri`; this is a reference to it.
struct Artifact {
  std::string identity;
  std::string uri;
  std::string media_type;
  std::uint64_t size_bytes = 0;
  json metadata = json::object();
};

struct ArtifactEvent {
  ArtifactEventKind kind = ArtifactEventKind::Progress;
  std::string operation_id;
  std::uint64_t sequence = 0;
  std::optional<Artifact> artifact;
  json data;
};

// How often a long-running operation is polled. A negative interval waits as zero.
struct ArtifactPollPolicy {
  std::uint32_t max_attempts = 60;
  std::chrono::milliseconds interval{1000};
};

struct ArtifactRequest {
  std::string operation;
  json input = json::object();
  std::string idempotency_key;
  ArtifactExecutionMode mode = ArtifactExecutionMode::OneShot;
  ArtifactPollPolicy poll;
  // Shared, never copied: copies of a request watch the same token.
  std::shared_ptr<graph::CancelToken> cancel_token;
};

struct ArtifactOperation {
  std::string id;
  ArtifactOperationStatus status = ArtifactOperationStatus::Queued;
  std::vector<Artifact> artifacts;
  json output;
  std::string error_code;
  std::string error_message;

  // Succeeded, Failed, Cancelled or TimedOut.
  bool terminal() const;
  bool succeeded() const;
  // Failed or TimedOut.
  bool failed() const;
};

// snake_case names: "one_shot", "long_running"; "queued", "timed_out"; "progress", "artifact".
const char* to_string(ArtifactExecutionMode mode);
std::optional<ArtifactOperationStatus> artifact_operation_status_from_string(std::string_view text);
std::optional<ArtifactEventKind> artifact_event_kind_from_string(std::string_view text);

}  // namespace quillmar
