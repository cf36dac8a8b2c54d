/*
 * Answers whether an artifact operation has ended and how, and maps the artifact enums to and from
 * their text names through fixed tables.
 */
#include "quillmar_core/artifacts/artifact.hpp"

#include <cstddef>

namespace quillmar {

bool ArtifactOperation::terminal() const {
  // Terminal means succeeded, failed (which includes timed out) or cancelled; queued and running
  // are not.
  return status == ArtifactOperationStatus::Succeeded || failed() || status == ArtifactOperationStatus::Cancelled;
}

bool ArtifactOperation::succeeded() const { return status == ArtifactOperationStatus::Succeeded; }

bool ArtifactOperation::failed() const {
  return status == ArtifactOperationStatus::Failed || status == ArtifactOperationStatus::TimedOut;
}

namespace {

// Each table is indexed by its enum's numeric value, so its order must match that enum.
constexpr const char* kModeNames[] = {"one_shot", "stream", "long_running"};
constexpr const char* kStatusNames[] = {"queued", "running", "succeeded", "failed", "cancelled", "timed_out"};
constexpr const char* kEventKindNames[] = {"progress", "artifact", "state"};

template <class Enum, std::size_t N>
std::optional<Enum> find_name(const char* const (&names)[N], std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (text == names[i]) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

}  // namespace

const char* to_string(ArtifactExecutionMode mode) {
  auto index = static_cast<std::size_t>(mode);
  // Values past the table, such as one cast from a wider integer, give 'unknown'.
  return index < std::size(kModeNames) ? kModeNames[index] : "unknown";
}

std::optional<ArtifactOperationStatus> artifact_operation_status_from_string(std::string_view text) {
  return find_name<ArtifactOperationStatus>(kStatusNames, text);
}

std::optional<ArtifactEventKind> artifact_event_kind_from_string(std::string_view text) {
  return find_name<ArtifactEventKind>(kEventKindNames, text);
}

}  // namespace quillmar
