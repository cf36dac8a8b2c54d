#pragma once
// Shared by the built-in node types: reading a node's configuration and calling the provider.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "quillmar_core/chat.hpp"
#include "quillmar_core/graph/node_context.hpp"
#include "quillmar_core/graph/node_input.hpp"
#include "quillmar_core/json.hpp"
#include "quillmar_core/provider.hpp"

namespace quillmar::graph::nodes {

// Reads the members of one node's `config`, throwing std::runtime_error that names the node, its
// type and the member when a member has the wrong JSON type. A missing or null member reads as
// nothing.
class ConfigReader {
 public:
  // Throws when `config` is neither an object nor null.
  ConfigReader(std::string node, std::string type, const json& config);

  std::optional<std::string> string(std::string_view key) const;
  std::optional<double> number(std::string_view key) const;
  std::optional<std::int64_t> integer(std::string_view key) const;
  std::optional<std::vector<std::string>> strings(std::string_view key) const;
  const json& member(std::string_view key) const;

  [[noreturn]] void fail(std::string_view key, const std::string& problem) const;
  const std::string& node() const { return node_; }

 private:
  std::string node_;
  std::string type_;
  const json& config_;
};

// Whose provider a model node's call goes to.
enum class ProviderRoute {
  Direct,        // always the node's own provider
  Interposable,  // the run's runtime interposition controller when there is one (llm_call only)
};

// Whether `route` sends this run's calls through a runtime interposition controller.
bool interposed(const RunContext& ctx, ProviderRoute route);

// The provider call of the model nodes: the history's tool answers laid out as a request sends
// them (lay_out_tool_answers; an interposed call's turn assembly does it), the stop checks, the
// provider lifecycle phases, LLM_TOKEN events when `stream_tokens` is set and the run streams
// tokens, and the completion's usage added to the run (not for a completion the controller
// replayed: it was not requested again).
//
// Provider phases: BeforeProviderRequest right before the call, AfterProviderResponse after a
// successful one (a failed call raises no After phase). A blocking fail-closed hook at either one
// throws HookBoundaryBlocked: before the call, the provider is never called; after it, the
// completion is withheld and the node fails. An interposed call is the controller's: it raises the
// phases itself (after assembly, and after settling), and an inactive controller fails the node.
// `provider` may be null for an interposed call. A direct call in a run whose controller refuses
// direct model calls (a strict profile's) fails with BoundaryError before anything else happens.
// `replayed`, when given, is set to whether the controller replayed the completion.
asio::awaitable<ChatCompletion> request_completion(const NodeInput& input, Provider* provider,
                                                   CompletionParams params, bool stream_tokens,
                                                   ProviderRoute route = ProviderRoute::Direct,
                                                   bool* replayed = nullptr);

// The data of BeforeProviderRequest: model, messages and tools (counts), task_id, step, request
// (completion_request_json of `params`) and request_digest. An interposed call adds its own ids.
json provider_request_data(const RunContext& ctx, const CompletionParams& params);
// The same for a call outside a node (task_id "" and step 0 there).
json provider_request_data(const std::string& task_id, std::int32_t step, const CompletionParams& params);

// The data of AfterProviderResponse: the request data plus stop_reason, usage, response
// (completion_response_json), response_digest and replayed (the completion was not requested anew).
json provider_response_data(json request_data, const ChatCompletion& completion, bool replayed);

// The context's tools by name. Throws std::invalid_argument naming the name and both tools' sources
// when two tools share a name: a call must never be served by whichever comes first.
std::map<std::string, Tool*> tools_by_name(const NodeContext& ctx);

// Throws std::invalid_argument naming both names and the tool's source when a tool of the context
// answers to another name (get_name) than the one its definition offers it to models as: a call
// the model makes for one tool must never run another. A definition that cannot be read is left
// to the llm_call node that would offer it, which fails before a model is shown it.
void check_tool_names(const NodeContext& ctx);

// A message of `role` with `content`.
ChatMessage make_message(std::string role, std::string content);

}  // namespace quillmar::graph::nodes
