#pragma once
// Declarative wire schemas: how a vendor's request is built from CompletionParams and where its
// replies and stream events carry text, tool calls, stop reason and usage. The format is
// documented in docs/providers.md.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmar_core/chat.hpp"
#include "quillmar_core/json.hpp"
#include "quillmar_core/provider.hpp"

namespace quillmar::llm {

struct WireSchema {
  std::string name;
  std::string base_url;
  std::string endpoint;         // may hold {model}
  std::string stream_endpoint;  // the endpoint of streamed calls
  std::string auth_header;
  std::string auth_prefix;
  std::vector<std::pair<std::string, std::string>> headers;
  json request;
  json response;
  json stream;
  json error_message;  // paths tried in an error body
  json websocket;      // null when the vendor offers no WebSocket transport
};

// The text of a built-in schema, or nullptr.
const char* builtin_schema_text(std::string_view name);

// A built-in schema by name, else the schema file at `path`; `document` wins over both.
// Throws std::invalid_argument when it cannot be read or is malformed.
WireSchema load_wire_schema(const std::string& path, const std::shared_ptr<const json>& document);

// `messages` as the schema's request sends them: empty messages left out where its `skip_empty`
// says so, a user message first where its `leading_user_text` asks for one, call ids in the form its
// `call_ids` takes. Sending them again changes nothing. Throws std::invalid_argument when nothing
// is left to send.
std::vector<ChatMessage> messages_as_sent(const WireSchema& schema, const std::vector<ChatMessage>& messages);

// Throws std::invalid_argument when the message mapping's `call_ids` is malformed.
void check_call_ids(const json& mapping);

// The request body for `params` (its messages as messages_as_sent gives them).
json build_request_body(const WireSchema& schema, const CompletionParams& params, const std::string& model,
                        bool stream, const json& routing);

// The endpoint path with {model} filled in.
std::string endpoint_path(const WireSchema& schema, const std::string& model, bool stream);

// The server's error message in an error body (at the schema's `error_message` paths, or its `error`
// member's message), or else the body, as outside_error_text with `secret` leaves it, trimmed. A body
// that is no usable JSON (not an object or array, nested too deep) counts as text.
std::string error_message_of(const WireSchema& schema, std::string_view body, std::string_view secret);

// An error that a server reported inside a reply or stream event, its text as the server wrote it.
class ReplyError : public std::runtime_error {
 public:
  ReplyError(const std::string& schema_name, const std::string& text)
      : std::runtime_error(schema_name + " stream error: " + text), schema_name_(schema_name), text_(text) {}
  // The error as raised to the caller: the server's text redacted with `secret` and cut as
  // outside_error_text does.
  std::runtime_error redacted(std::string_view secret) const;

 private:
  std::string schema_name_;
  std::string text_;
};

// Collects a completion from a reply document or from stream events.
class ReplyAssembler {
 public:
  explicit ReplyAssembler(const WireSchema& schema) : schema_(schema) {}

  // A whole (non-streamed) reply.
  void reply(const json& document);
  // One stream event; `name` is the SSE event name (empty for plain data). Text deltas go to
  // on_text. Throws ReplyError when a rule reports an error.
  void event(std::string_view name, const json& data, const ChunkCallback* on_text);

  ChatCompletion finish();

 private:
  void apply(const json& extractor, const json& document, const ChunkCallback* on_text);
  void tool_calls(const json& spec, const json& document);

  const WireSchema& schema_;
  std::string text_;
  std::vector<ToolCall> calls_;
  std::map<std::string, std::size_t> call_index_;
  std::string stop_reason_;
  int usage_[3] = {-1, -1, -1};
};

}  // namespace quillmar::llm
