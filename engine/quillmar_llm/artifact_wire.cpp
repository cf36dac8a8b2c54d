/*
 * Translates between the artifact service's JSON and the artifact types. The request body is built
 * from the operation, input and mode, and operation replies and streamed events are read member by
 * member. A null string member reads as empty. A member of the wrong type, an unknown status or a
 * body that does not parse throws std::runtime_error prefixed with "malformed artifact service
 * reply".
 */
#include "artifact_wire.hpp"

#include <stdexcept>
#include <utility>

#include "quillmar_core/json_memory.hpp"

namespace quillmar::llm {
namespace {

[[noreturn]] void malformed(const std::string& what) {
  throw std::runtime_error("malformed artifact service reply: " + what);
}

// A null member reads as an empty string, so optional text fields need no separate check.
std::string text_member(const json& object, std::string_view key) {
  const json& member = json_member(object, key);
  if (member.is_null()) return {};
  if (!member.is_string()) malformed("'" + std::string(key) + "' is not a string");
  return member.get<std::string>();
}

Artifact artifact_from_json(const json& value) {
  if (!value.is_object()) malformed("an artifact is not an object");
  Artifact artifact;
  artifact.identity = text_member(value, "identity");
  artifact.uri = text_member(value, "uri");
  artifact.media_type = text_member(value, "media_type");
  const json& size = json_member(value, "size_bytes");
  // Only an unsigned JSON integer is accepted: a negative or fractional size throws, and null
  // leaves the field at its default.
  if (size.is_number_unsigned()) {
    artifact.size_bytes = size.get<std::uint64_t>();
  } else if (!size.is_null()) {
    malformed("'size_bytes' is not a non-negative integer");
  }
  // Unlike the other members, metadata is copied as it is, whatever its type, and only when the
  // key is present.
  if (auto metadata = value.find("metadata"); metadata != value.end()) artifact.metadata = *metadata;
  return artifact;
}

}  // namespace

std::string artifact_request_body(const ArtifactRequest& request) {
  json body = json::object();
  json_append_member(body, "operation", request.operation);
  json_append_member(body, "input", request.input);
  json_append_member(body, "mode", to_string(request.mode));
  // The replace handler swaps invalid UTF-8 in the strings for replacement characters instead of
  // letting dump throw.
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

ArtifactOperation artifact_operation_from_json(const json& value) {
  if (!value.is_object()) malformed("the operation is not an object");
  ArtifactOperation operation;
  operation.id = text_member(value, "id");
  // An empty or unrecognised status throws, because an operation must always have a known state.
  auto status = artifact_operation_status_from_string(text_member(value, "status"));
  if (!status) malformed("the operation has no known 'status'");
  operation.status = *status;
  const json& artifacts = json_member(value, "artifacts");
  if (artifacts.is_array()) {
    // One malformed artifact in the array throws for the whole operation.
    for (const json& artifact : artifacts) operation.artifacts.push_back(artifact_from_json(artifact));
  } else if (!artifacts.is_null()) {
    malformed("'artifacts' is not an array");
  }
  operation.output = json_member(value, "output");
  const json& error = json_member(value, "error");
  // The error member may be null or an object; any other type throws before its code and message
  // are read.
  if (!error.is_null() && !error.is_object()) malformed("'error' is not an object");
  operation.error_code = text_member(error, "code");
  operation.error_message = text_member(error, "message");
  return operation;
}

ArtifactEvent artifact_event_from_json(ArtifactEventKind kind, const json& value) {
  if (!value.is_object()) malformed("an event is not an object");
  ArtifactEvent event;
  event.kind = kind;
  event.operation_id = text_member(value, "operation_id");
  const json& artifact = json_member(value, "artifact");
  // The artifact of an event is optional, and when present it is checked as strictly as one inside
  // an operation.
  if (!artifact.is_null()) event.artifact = artifact_from_json(artifact);
  event.data = json_member(value, "data");
  return event;
}

json parse_reply(std::string_view body, std::uint64_t max_body_bytes, const char* what) {
  // A body that fails to parse comes back as a discarded value rather than an exception; it is
  // turned into a malformed-reply error named by `what`.
  json parsed = parse_reply_json(body, max_body_bytes, "the server");
  if (parsed.is_discarded()) malformed(std::string(what) + " is not JSON");
  return parsed;
}

}  // namespace quillmar::llm
