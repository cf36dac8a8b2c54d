// llm_call: one model turn over the `messages` channel.
#include <optional>
#include <stdexcept>

#include "graph/nodes/node_support.hpp"
#include "quillmar_core/errors.hpp"
#include "quillmar_core/graph/messages.hpp"
#include "quillmar_core/graph/nodes/builtin_nodes.hpp"
#include "quillmar_core/text_lookup.hpp"
#include "quillmar_core/tool_call_answers.hpp"

namespace quillmar::graph {
namespace {

// An unset model or instructions falls back to the context's at run time; temperature and
// max_tokens start at CompletionParams' defaults.
struct LlmCallSettings {
  std::optional<std::string> model;         // else the context's
  std::optional<std::string> instructions;  // else the context's
  float temperature = CompletionParams{}.temperature;
  int max_tokens = CompletionParams{}.max_tokens;
  bool offer_tools = true;
  std::optional<std::vector<std::string>> tool_names;  // only these of the context's tools
};

class LlmCallNode : public GraphNode {
 public:
  LlmCallNode(std::string name, LlmCallSettings settings, NodeContext ctx)
      : name_(std::move(name)), settings_(std::move(settings)), ctx_(std::move(ctx)) {}

  std::string get_name() override { return name_; }

  asio::awaitable<NodeResult> run(NodeInput input) override {
    // Interposable lets a runtime interposition controller serve the call, so a missing provider
    // is an error only when no controller is present.
    const auto route = nodes::ProviderRoute::Interposable;
    if (!ctx_.provider && !nodes::interposed(input.ctx, route))
      throw std::runtime_error("node " + quote_text(name_) + " (llm_call): the node context has no provider");

    CompletionParams params;
    params.model = settings_.model ? *settings_.model : ctx_.model;
    const std::string& instructions = settings_.instructions ? *settings_.instructions : ctx_.instructions;
    // An explicit empty instructions string in config takes precedence over the context's, so no
    // system message is sent.
    if (!instructions.empty()) params.messages.push_back(nodes::make_message("system", instructions));
    // The history follows the system message; stored_ids is taken from this assembled list before
    // the provider is called, so it holds only calls already in the history.
    for (auto& message : input.state.get_messages()) params.messages.push_back(std::move(message));
    // The ids of the calls stored so far, for the reply's calls to get ids of their own.
    const std::vector<std::string> stored_ids = stored_call_ids(params.messages);
    params.tools = offered_tools();
    params.temperature = settings_.temperature;
    params.max_tokens = settings_.max_tokens;

    asio::awaitable<ChatCompletion> call =
        nodes::request_completion(input, ctx_.provider.get(), std::move(params), true, route);
    ChatCompletion completion = co_await std::move(call);
    // A provider that leaves the role empty still yields an assistant message in the history.
    if (completion.message.role.empty()) completion.message.role = "assistant";
    // Each call is stored under an id of its own, so that its answer names it alone.
    give_calls_ids_of_their_own(completion.message.tool_calls, stored_ids);

    NodeResult result;
    // REDUCE hands the one-message array to the messages channel's reducer instead of replacing
    // the channel.
    result.writes.push_back(
        ChannelWrite{"messages", json::array({message_to_json(completion.message)}), ChannelWrite::REDUCE});
    co_return result;
  }

 private:
  std::vector<ChatTool> offered_tools() const {
    std::vector<ChatTool> tools;
    // tools: false in config offers nothing, whatever the context holds.
    if (!settings_.offer_tools) return tools;
    // Built only when config lists names; an empty list yields an empty set, so no tools are
    // offered.
    const std::optional<text_lookup::TextSet> named =
        settings_.tool_names ? std::optional<text_lookup::TextSet>(*settings_.tool_names) : std::nullopt;
    for (const auto& tool : ctx_.tools) {
      if (!tool) continue;
      ChatTool definition = tool->get_definition();
      if (named && !named->contains(definition.name)) continue;
      tools.push_back(std::move(definition));
    }
    // Checked at run time, after filtering: with tools ["search"] and no context tool whose
    // definition is named "search", the run throws.
    if (settings_.tool_names) {
      // The views point into tools, which lives until the function returns, so they stay valid for
      // this check.
      std::vector<std::string_view> offered_names;
      for (const auto& tool : tools) offered_names.push_back(tool.name);
      const text_lookup::TextSet offered(std::move(offered_names));
      for (const auto& name : *settings_.tool_names) {
        bool found = offered.contains(name);
        if (!found)
          throw std::runtime_error("node " + quote_text(name_) + " (llm_call): config names tool " + quote_text(name) +
                                   ", which the node context does not have");
      }
    }
    return tools;
  }

  std::string name_;
  LlmCallSettings settings_;
  NodeContext ctx_;
};

}  // namespace

std::unique_ptr<GraphNode> make_llm_call_node(const std::string& name, const json& config, const NodeContext& ctx) {
  nodes::ConfigReader read(name, "llm_call", config);
  // Called only for its check; the returned map is discarded.
  nodes::tools_by_name(ctx);  // refuses two tools of one name
  LlmCallSettings settings;
  settings.model = read.string("model");
  settings.instructions = read.string("instructions");
  if (auto temperature = read.number("temperature")) settings.temperature = static_cast<float>(*temperature);
  if (auto max_tokens = read.integer("max_tokens")) {
    // The range is checked before the narrowing cast, so 5000000000 fails here instead of
    // wrapping.
    if (*max_tokens < -1 || *max_tokens > INT32_MAX) read.fail("max_tokens", "must be -1 (no limit) or a token count");
    settings.max_tokens = static_cast<int>(*max_tokens);
  }
  // Absent or null tools keep offer_tools true with no name filter. A boolean sets offer_tools,
  // and an array becomes tool_names through read.strings, which rejects non-string items.
  const json& tools = read.member("tools");
  if (tools.is_boolean()) {
    settings.offer_tools = tools.get<bool>();
  } else if (!tools.is_null()) {
    if (!tools.is_array()) read.fail("tools", "must be a boolean or an array of tool names");
    settings.tool_names = read.strings("tools");
  }
  return std::make_unique<LlmCallNode>(name, std::move(settings), ctx);
}

}  // namespace quillmar::graph
