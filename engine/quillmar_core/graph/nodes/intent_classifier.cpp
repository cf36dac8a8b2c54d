// intent_classifier: asks the provider which configured intent the last user message has and
// writes it to a routing channel.
#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "graph/nodes/node_support.hpp"
#include "quillmar_core/errors.hpp"
#include "quillmar_core/graph/nodes/builtin_nodes.hpp"

namespace quillmar::graph {
namespace {

// Filled by make_intent_classifier_node. channel keeps "route" unless config names another, and
// default_intent falls back to the first listed intent.
struct ClassifierSettings {
  std::vector<std::string> intents;
  std::string channel = "route";
  std::string default_intent;  // when the answer names no intent
  std::optional<std::string> model;
  std::string instructions;  // added to the classification prompt
};

std::string lower(std::string text) {
  // The cast to unsigned char keeps std::tolower defined for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The answer with surrounding blanks, quotes and final punctuation removed.
std::string bare(const std::string& answer) {
  // Example: the answer "Billing." with surrounding spaces becomes Billing; inner characters, such
  // as the space in "two words", are kept.
  auto strip = [](unsigned char c) { return std::isspace(c) || c == '"' || c == '\'' || c == '`' || c == '.' || c == '!'; };
  std::size_t begin = 0;
  std::size_t end = answer.size();
  while (begin < end && strip(answer[begin])) ++begin;
  while (end > begin && strip(answer[end - 1])) --end;
  return answer.substr(begin, end - begin);
}

class IntentClassifierNode : public GraphNode {
 public:
  IntentClassifierNode(std::string name, ClassifierSettings settings, NodeContext ctx)
      : name_(std::move(name)), settings_(std::move(settings)), ctx_(std::move(ctx)) {}

  std::string get_name() override { return name_; }

  asio::awaitable<NodeResult> run(NodeInput input) override {
    std::optional<std::string> text;
    // The loop keeps overwriting text, so it ends with the content of the last user message.
    for (const auto& message : input.state.get_messages())
      if (message.role == "user") text = message.content;

    std::string intent = settings_.default_intent;
    // Without any user message the provider is not asked, and the default intent is written.
    if (text) {
      if (!ctx_.provider)
        throw std::runtime_error("node " + quote_text(name_) +
                                 " (intent_classifier): the node context has no provider");
      CompletionParams params;
      params.model = settings_.model ? *settings_.model : ctx_.model;
      params.temperature = 0.0f;
      params.messages.push_back(nodes::make_message("system", prompt()));
      params.messages.push_back(nodes::make_message("user", *text));
      // The false argument turns off token streaming, so the classifier's answer is not sent as
      // LLM_TOKEN events.
      ChatCompletion completion = co_await nodes::request_completion(input, ctx_.provider.get(), std::move(params), false);
      intent = choose(completion.message.content);
    }

    NodeResult result;
    // OVERWRITE replaces the channel's value, so a run leaves only its own intent there.
    result.writes.push_back(ChannelWrite{settings_.channel, intent, ChannelWrite::OVERWRITE});
    co_return result;
  }

 private:
  std::string prompt() const {
    std::string list;
    // Joins intents with ", ": ["billing", "refund"] gives "billing, refund".
    for (const auto& intent : settings_.intents) list += (list.empty() ? "" : ", ") + intent;
    std::string text = "Classify the intent of the user's message. Answer with exactly one of these intents and "
                       "nothing else: " + list + ".";
    if (!settings_.instructions.empty()) text += "\n" + settings_.instructions;
    return text;
  }

  // The intent the answer names: an exact (case-insensitive) match, else the only intent the answer
  // mentions, else the default.
  std::string choose(const std::string& answer) const {
    // The factory requires intents to equal their bare form, so a bare, lowered answer like
    // "Refund." matches the intent "refund".
    const std::string wanted = lower(bare(answer));
    for (const auto& intent : settings_.intents)
      if (lower(intent) == wanted) return intent;
    const std::string haystack = lower(answer);
    const std::string* mentioned = nullptr;
    for (const auto& intent : settings_.intents) {
      if (haystack.find(lower(intent)) == std::string::npos) continue;
      // A second mentioned intent makes the answer ambiguous: with intents "bill" and "billing",
      // the answer "It is about billing." contains both, so the default is returned.
      if (mentioned) return settings_.default_intent;
      mentioned = &intent;
    }
    return mentioned ? *mentioned : settings_.default_intent;
  }

  std::string name_;
  ClassifierSettings settings_;
  NodeContext ctx_;
};

}  // namespace

std::unique_ptr<GraphNode> make_intent_classifier_node(const std::string& name, const json& config,
                                                       const NodeContext& ctx) {
  nodes::ConfigReader read(name, "intent_classifier", config);
  ClassifierSettings settings;
  auto intents = read.strings("intents");
  // fail throws, so *intents below is only reached with a non-empty list.
  if (!intents || intents->empty()) read.fail("intents", "must list at least one intent");
  for (const auto& intent : *intents)
    if (bare(intent).empty() || bare(intent) != intent) read.fail("intents", "must hold non-empty intent names without surrounding blanks, quotes or final punctuation");
  settings.intents = std::move(*intents);
  if (auto channel = read.string("channel")) {
    if (channel->empty()) read.fail("channel", "must not be empty");
    settings.channel = *channel;
  }
  // Without default_intent, the first listed intent is the fallback.
  settings.default_intent = read.string("default_intent").value_or(settings.intents.front());
  settings.model = read.string("model");
  settings.instructions = read.string("instructions").value_or("");
  return std::make_unique<IntentClassifierNode>(name, std::move(settings), ctx);
}

}  // namespace quillmar::graph
