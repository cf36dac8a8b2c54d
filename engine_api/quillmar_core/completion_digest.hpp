#pragma once
// The canonical JSON of a completion request and of a completion, and their digests.
#include <string>

#include "quillmar_core/chat.hpp"
#include "quillmar_core/json.hpp"

namespace quillmar {

// {model, messages (as ledger records write them: the chat wire shape plus the engine-only members
// that are set), tools: [{name, description, parameters}], temperature (the float widened), max_tokens}
json completion_request_json(const CompletionParams& params);
// {message, stop_reason, usage: {prompt_tokens, completion_tokens, total_tokens}}
json completion_response_json(const ChatCompletion& completion);

// Digests of those objects under their own record tags ("completion_request",
// "completion_response", version 1). Throw std::invalid_argument for a value without a canonical
// form (NaN in a tool schema).
std::string completion_request_digest(const json& request);
std::string completion_response_digest(const json& response);

}  // namespace quillmar
