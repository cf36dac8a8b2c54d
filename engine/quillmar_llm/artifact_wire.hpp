#pragma once
// The JSON shapes of the HTTP artifact service. Parsers throw std::runtime_error for a reply that
// does not have the expected shape.
#include <string>
#include <string_view>

#include "quillmar_core/artifacts/artifact.hpp"

namespace quillmar::llm {

// {"operation", "input", "mode"}
std::string artifact_request_body(const ArtifactRequest& request);

// {"id", "status", "artifacts", "output", "error": {"code", "message"}}
ArtifactOperation artifact_operation_from_json(const json& value);

// The data of one streamed event, {"operation_id", "artifact", "data"} (each optional).
ArtifactEvent artifact_event_from_json(ArtifactEventKind kind, const json& value);

// Parses a reply body within the memory a reply of `max_body_bytes` may take (JsonMemoryError);
// throws for malformed JSON. `what` names the reply in the message.
json parse_reply(std::string_view body, std::uint64_t max_body_bytes, const char* what);

}  // namespace quillmar::llm
