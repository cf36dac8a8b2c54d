/*
 * Turns completion requests and responses into JSON with fixed member names, and gives each a
 * canonical digest under its own record tag. tagged_digest builds a body with a "record" tag and
 * "v" 1, then copies in every member of the given fields. Because the tag is hashed too, a request
 * and a response with identical fields still get different digests.
 */
#include "quillmar_core/completion_digest.hpp"

#include "quillmar_core/canonical.hpp"
#include "runtime_context/record_message.hpp"

namespace quillmar {
namespace {

// The digest is canonical, so the order items() yields members in does not change it.
std::string tagged_digest(const char* tag, const json& fields) {
  json body = json::object();
  json_append_member(body, "record", tag);
  json_append_member(body, "v", 1);
  for (const auto& [key, member] : fields.items()) json_append_member(body, key, member);
  return canonical_digest(body);
}

}  // namespace

json completion_request_json(const CompletionParams& params) {
  json messages = json::array();
  for (const auto& message : params.messages) messages.push_back(ledger::message_json(message));
  json tools = json::array();
  for (const auto& tool : params.tools) {
    json entry = json::object();
    json_append_member(entry, "name", tool.name);
    json_append_member(entry, "description", tool.description);
    json_append_member(entry, "parameters", tool.parameters);
    tools.push_back(std::move(entry));
  }
  json request = json::object();
  json_append_member(request, "model", params.model);
  json_append_member(request, "messages", std::move(messages));
  json_append_member(request, "tools", std::move(tools));
  // A NaN or infinite temperature reaches the JSON as a non-finite double, so
  // completion_request_digest throws invalid_argument.
  json_append_member(request, "temperature", static_cast<double>(params.temperature));
  json_append_member(request, "max_tokens", params.max_tokens);
  return request;
}

json completion_response_json(const ChatCompletion& completion) {
  json usage = json::object();
  json_append_member(usage, "prompt_tokens", completion.usage.prompt_tokens);
  json_append_member(usage, "completion_tokens", completion.usage.completion_tokens);
  json_append_member(usage, "total_tokens", completion.usage.total_tokens);
  json response = json::object();
  json_append_member(response, "message", ledger::message_json(completion.message));
  json_append_member(response, "stop_reason", completion.stop_reason);
  json_append_member(response, "usage", std::move(usage));
  return response;
}

std::string completion_request_digest(const json& request) { return tagged_digest("completion_request", request); }

std::string completion_response_digest(const json& response) {
  return tagged_digest("completion_response", response);
}

}  // namespace quillmar
