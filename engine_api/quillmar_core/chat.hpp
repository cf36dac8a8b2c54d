#pragma once
// The language-model vocabulary: tool calls, messages, tool definitions, requests and completions.
#include <chrono>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "quillmar_core/call_stop.hpp"
#include "quillmar_core/json.hpp"

namespace quillmar {

struct DispatchLineage;

namespace graph {
class CancelToken;
}

struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // the call's arguments as JSON text, as the model wrote them
};

struct ChatMessage {
  std::string role;
  std::string content;
  std::vector<ToolCall> tool_calls;
  std::string tool_call_id;
  std::string tool_name;
  std::string reasoning;        // engine-only: reasoning text some vendors return beside the content
  bool is_error = false;        // engine-only: a tool message that reports a failed call
  bool cache_breakpoint = false;  // engine-only: a prompt-cache boundary hint for providers
  std::vector<std::string> image_urls;
};

struct ChatTool {
  std::string name;
  std::string description;
  json parameters;  // JSON schema of the arguments
};

struct CompletionParams {
  std::string model;
  std::vector<ChatMessage> messages;
  std::vector<ChatTool> tools;
  float temperature = 0.7f;
  int max_tokens = -1;
  std::shared_ptr<graph::CancelToken> cancel_token;  // engine-only: stops an in-flight call
  bool run_call = false;           // engine-only: made by a run, whose stop may walk away from the call
  StopSources stop_sources = StopSources::Any;  // engine-only: what can stop that run
  std::shared_ptr<PoolOwner> pool_owner;        // engine-only: that run's owner in the process-wide pools
  std::optional<std::chrono::steady_clock::time_point> deadline;  // engine-only: the run's deadline
  // engine-only: the controlled dispatches the call is made inside (quillmar_core/dispatch_lineage.hpp)
  std::shared_ptr<const DispatchLineage> dispatch_lineage;
  json provider_routing;                             // engine-only: vendor routing preferences
  int timeout_seconds = -1;
};

struct ChatCompletion {
  struct Usage {
    int prompt_tokens = 0;
    int completion_tokens = 0;
    int total_tokens = 0;
  };
  ChatMessage message;
  std::string stop_reason = "unknown";
  Usage usage;
};

}  // namespace quillmar
