// The four built-in wire schemas, in the format of docs/providers.md.
#include <string_view>

#include "wire_schema.hpp"

namespace quillmar::llm {
namespace {

// Chat-completions shape. The model, temperature and max_tokens sit in top-level members, and
// provider routing goes under "provider". Message content may be a plain string. Tool calls are
// attached as a "tool_calls" member of the assistant message, while each tool result becomes its
// own "tool" message keyed by the call id, with call ids held to 40 characters. Replies and stream
// chunks are both read from the first choice, using its message or its delta, and streamed
// tool-call fragments are matched by "index". Streaming asks for usage to be included and ends on
// the "[DONE]" line. Errors come from "error.message", else "message".
constexpr const char* kOpenAI = R"json({
  "name": "openai",
  "base_url": "https://api.openai.com",
  "endpoint": "/v1/chat/completions",
  "auth": {"header": "Authorization", "prefix": "Bearer "},
  "request": {
    "model": "model",
    "messages": {
      "path": "messages",
      "message": {"role": "$role", "content": "$content", "tool_calls": "$tool_calls?"},
      "content_string": true,
      "text_part": {"type": "text", "text": "$text"},
      "image_part": {"type": "image_url", "image_url": {"url": "$url"}},
      "tool_call": {"placement": "member",
                    "template": {"id": "$id", "type": "function",
                                 "function": {"name": "$name", "arguments": "$arguments"}}},
      "tool_result": {"placement": "message",
                      "template": {"role": "tool", "tool_call_id": "$tool_call_id", "content": "$text"}},
      "call_ids": {"max_length": 40}
    },
    "tools": {"path": "tools",
              "template": {"type": "function",
                           "function": {"name": "$name", "description": "$description",
                                        "parameters": "$parameters"}}},
    "temperature": "temperature",
    "max_tokens": "max_tokens",
    "provider_routing": "provider",
    "stream": {"stream": true, "stream_options": {"include_usage": true}}
  },
  "response": {
    "text": "choices.0.message.content",
    "tool_calls": {"each": "choices.0.message.tool_calls.*", "id": "id", "name": "function.name",
                   "arguments": "function.arguments"},
    "stop_reason": "choices.0.finish_reason",
    "usage": {"prompt_tokens": "usage.prompt_tokens", "completion_tokens": "usage.completion_tokens",
              "total_tokens": "usage.total_tokens"}
  },
  "stream": {
    "done": "[DONE]",
    "rules": [{
      "error": "error.message",
      "text": "choices.0.delta.content",
      "tool_calls": {"each": "choices.0.delta.tool_calls.*", "index": "index", "id": "id",
                     "name": "function.name", "arguments": "function.arguments"},
      "stop_reason": "choices.0.finish_reason",
      "usage": {"prompt_tokens": "usage.prompt_tokens", "completion_tokens": "usage.completion_tokens",
                "total_tokens": "usage.total_tokens"}
    }]
  },
  "error_message": ["error.message", "message"]
})json";

// Responses shape. Messages go under "input", with the system text moved to "instructions", user
// text sent as "input_text" parts and assistant text as "output_text". Tool calls and their
// results are separate "function_call" and "function_call_output" items linked by "call_id", and
// the token limit is "max_output_tokens". Reply text is gathered from the output_text parts of
// message items, and the stop reason prefers "incomplete_details.reason" over "status". Streaming
// uses typed events: text deltas, an added function_call item that opens a call at its
// output_index, argument deltas matched by that index, and completed, incomplete, failed or error
// events. The websocket variant sends "response.create" without "stream" and ends on those four
// event types.
constexpr const char* kOpenAIResponses = R"json({
  "name": "openai-responses",
  "base_url": "https://api.openai.com",
  "endpoint": "/v1/responses",
  "auth": {"header": "Authorization", "prefix": "Bearer "},
  "request": {
    "model": "model",
    "messages": {
      "path": "input",
      "system": {"path": "instructions", "value": "$text"},
      "message": {"role": "$role", "content": "$parts"},
      "text_part": {"type": "input_text", "text": "$text"},
      "assistant_text_part": {"type": "output_text", "text": "$text"},
      "image_part": {"type": "input_image", "image_url": "$url"},
      "tool_call": {"placement": "items",
                    "template": {"type": "function_call", "call_id": "$id", "name": "$name",
                                 "arguments": "$arguments"}},
      "tool_result": {"placement": "items",
                      "template": {"type": "function_call_output", "call_id": "$tool_call_id",
                                   "output": "$text"}}
    },
    "tools": {"path": "tools",
              "template": {"type": "function", "name": "$name", "description": "$description",
                           "parameters": "$parameters"}},
    "temperature": "temperature",
    "max_tokens": "max_output_tokens",
    "stream": {"stream": true}
  },
  "response": {
    "text": "output.*[type=message].content.*[type=output_text].text",
    "tool_calls": {"each": "output.*[type=function_call]", "id": "call_id", "name": "name",
                   "arguments": "arguments"},
    "stop_reason": ["incomplete_details.reason", "status"],
    "usage": {"prompt_tokens": "usage.input_tokens", "completion_tokens": "usage.output_tokens",
              "total_tokens": "usage.total_tokens"}
  },
  "stream": {
    "rules": [
      {"when": {"type": "response.output_text.delta"}, "text": "delta"},
      {"when": {"type": "response.output_item.added", "item.type": "function_call"},
       "tool_calls": {"index": "output_index", "id": "item.call_id", "name": "item.name"}},
      {"when": {"type": "response.function_call_arguments.delta"},
       "tool_calls": {"index": "output_index", "arguments": "delta"}},
      {"when": {"type": "response.completed"}, "stop_reason": "response.status",
       "usage": {"prompt_tokens": "response.usage.input_tokens",
                 "completion_tokens": "response.usage.output_tokens",
                 "total_tokens": "response.usage.total_tokens"}},
      {"when": {"type": "response.incomplete"},
       "stop_reason": ["response.incomplete_details.reason", "response.status"],
       "usage": {"prompt_tokens": "response.usage.input_tokens",
                 "completion_tokens": "response.usage.output_tokens",
                 "total_tokens": "response.usage.total_tokens"}},
      {"when": {"type": "response.failed"}, "error": ["response.error.message", "response.status"]},
      {"when": {"type": "error"}, "error": ["message", "error.message"]}
    ]
  },
  "websocket": {
    "endpoint": "/v1/responses",
    "message": {"type": "response.create"},
    "omit": ["stream"],
    "done": ["response.completed", "response.incomplete", "response.failed", "error"]
  },
  "error_message": ["error.message", "message"]
})json";

// Messages shape. The key goes in an "x-api-key" header with no prefix, and a fixed version header
// is added. The system text goes to "system". Tool calls are "tool_use" parts of the assistant
// message, carrying arguments as JSON. Tool results are "tool_result" parts sent in user messages
// with an is_error flag. Consecutive messages of one role are merged and empty ones skipped, and
// "(continued)" is set as the leading user text. Call ids are limited to letters, digits, "_" and
// "-", up to 64 characters, and max_tokens defaults to 4096. Images may be URLs or base64 data.
// Streaming takes prompt tokens from message_start and the stop reason and completion tokens from
// message_delta. Reply usage has no total.
constexpr const char* kClaude = R"json({
  "name": "claude",
  "base_url": "https://api.anthropic.com",
  "endpoint": "/v1/messages",
  "auth": {"header": "x-api-key", "prefix": ""},
  "headers": {"anthropic-version": "2023-06-01"},
  "request": {
    "model": "model",
    "messages": {
      "path": "messages",
      "system": {"path": "system", "value": "$text"},
      "message": {"role": "$role", "content": "$parts"},
      "text_part": {"type": "text", "text": "$text"},
      "image_part": {"type": "image", "source": {"type": "url", "url": "$url"}},
      "image_data_part": {"type": "image",
                          "source": {"type": "base64", "media_type": "$media_type", "data": "$data"}},
      "tool_call": {"placement": "parts",
                    "template": {"type": "tool_use", "id": "$id", "name": "$name", "input": "$arguments_json"}},
      "tool_result": {"placement": "parts", "role": "user",
                      "template": {"type": "tool_result", "tool_use_id": "$tool_call_id", "content": "$text",
                                   "is_error": "$is_error"}},
      "merge_consecutive": {"role": "role", "parts": "content"},
      "leading_user_text": "(continued)",
      "skip_empty": true,
      "call_ids": {"characters": "a-zA-Z0-9_-", "max_length": 64}
    },
    "tools": {"path": "tools",
              "template": {"name": "$name", "description": "$description", "input_schema": "$parameters"}},
    "temperature": "temperature",
    "max_tokens": {"path": "max_tokens", "default": 4096},
    "stream": {"stream": true}
  },
  "response": {
    "text": "content.*[type=text].text",
    "tool_calls": {"each": "content.*[type=tool_use]", "id": "id", "name": "name", "arguments": "input"},
    "stop_reason": "stop_reason",
    "usage": {"prompt_tokens": "usage.input_tokens", "completion_tokens": "usage.output_tokens"}
  },
  "stream": {
    "rules": [
      {"when": {"type": "message_start"}, "usage": {"prompt_tokens": "message.usage.input_tokens"}},
      {"when": {"type": "content_block_start", "content_block.type": "tool_use"},
       "tool_calls": {"index": "index", "id": "content_block.id", "name": "content_block.name"}},
      {"when": {"type": "content_block_delta", "delta.type": "text_delta"}, "text": "delta.text"},
      {"when": {"type": "content_block_delta", "delta.type": "input_json_delta"},
       "tool_calls": {"index": "index", "arguments": "delta.partial_json"}},
      {"when": {"type": "message_delta"}, "stop_reason": "delta.stop_reason",
       "usage": {"completion_tokens": "usage.output_tokens"}},
      {"when": {"type": "error"}, "error": "error.message"}
    ]
  },
  "error_message": ["error.message", "message"]
})json";

// Gemini shape. The model is part of the endpoint path rather than the body, and streaming uses a
// separate endpoint that asks for server-sent events, so the request carries no stream member. The
// assistant role is renamed "model", the system text is wrapped as parts under
// "systemInstruction", and images are sent as file_data by URI or as inline_data. Tool calls are
// functionCall parts with JSON arguments. Results are functionResponse parts in user messages,
// named by the tool rather than a call id, with the result given as an object. All tool
// declarations share one "functionDeclarations" container, and temperature and the token limit go
// under "generationConfig". Each streamed chunk is read with one rule that mirrors the full reply.
constexpr const char* kGemini = R"json({
  "name": "gemini",
  "base_url": "https://generativelanguage.googleapis.com",
  "endpoint": "/v1beta/models/{model}:generateContent",
  "stream_endpoint": "/v1beta/models/{model}:streamGenerateContent?alt=sse",
  "auth": {"header": "x-goog-api-key", "prefix": ""},
  "request": {
    "messages": {
      "path": "contents",
      "roles": {"assistant": "model"},
      "system": {"path": "systemInstruction", "value": {"parts": [{"text": "$text"}]}},
      "message": {"role": "$role", "parts": "$parts"},
      "text_part": {"text": "$text"},
      "image_part": {"file_data": {"mime_type": "$media_type", "file_uri": "$url"}},
      "image_data_part": {"inline_data": {"mime_type": "$media_type", "data": "$data"}},
      "tool_call": {"placement": "parts",
                    "template": {"functionCall": {"name": "$name", "args": "$arguments_json"}}},
      "tool_result": {"placement": "parts", "role": "user",
                      "template": {"functionResponse": {"name": "$tool_name", "response": "$result_object"}}},
      "merge_consecutive": {"role": "role", "parts": "parts"},
      "leading_user_text": "(continued)",
      "skip_empty": true
    },
    "tools": {"path": "tools", "container": [{"functionDeclarations": "$items"}],
              "template": {"name": "$name", "description": "$description", "parameters": "$parameters"}},
    "temperature": "generationConfig.temperature",
    "max_tokens": "generationConfig.maxOutputTokens"
  },
  "response": {
    "text": "candidates.0.content.parts.*.text",
    "tool_calls": {"each": "candidates.0.content.parts.*.functionCall", "id": "id", "name": "name",
                   "arguments": "args"},
    "stop_reason": "candidates.0.finishReason",
    "usage": {"prompt_tokens": "usageMetadata.promptTokenCount",
              "completion_tokens": "usageMetadata.candidatesTokenCount",
              "total_tokens": "usageMetadata.totalTokenCount"}
  },
  "stream": {
    "rules": [{
      "error": "error.message",
      "text": "candidates.0.content.parts.*.text",
      "tool_calls": {"each": "candidates.0.content.parts.*.functionCall", "id": "id", "name": "name",
                     "arguments": "args"},
      "stop_reason": "candidates.0.finishReason",
      "usage": {"prompt_tokens": "usageMetadata.promptTokenCount",
                "completion_tokens": "usageMetadata.candidatesTokenCount",
                "total_tokens": "usageMetadata.totalTokenCount"}
    }]
  },
  "error_message": ["error.message", "message"]
})json";

}  // namespace

// Looks a built-in schema up by exact name; any other name, including one that differs only in
// case, gives nullptr. The returned text has static storage, so the caller must not free it.
const char* builtin_schema_text(std::string_view name) {
  if (name == "openai") return kOpenAI;
  if (name == "openai-responses") return kOpenAIResponses;
  if (name == "claude") return kClaude;
  if (name == "gemini") return kGemini;
  return nullptr;
}

}  // namespace quillmar::llm
