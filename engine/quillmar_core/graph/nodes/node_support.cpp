/*
 * Provides helpers shared by the built-in nodes. ConfigReader checks a node's config key by key
 * and raises errors that name the node, type and key. tools_by_name and check_tool_names reject
 * contexts whose tools would be ambiguous to call. request_completion makes one model call for a
 * node: it either hands the call to a runtime interposition controller or calls the provider
 * directly. On the direct path it lays out tool answers, lets the provider prepare the messages,
 * and raises the before- and after-provider lifecycle phases with data from provider_request_data
 * and provider_response_data.
 */
#include "graph/nodes/node_support.hpp"

#include <stdexcept>

#include "quillmar_core/completion_digest.hpp"
#include "quillmar_core/errors.hpp"
#include "quillmar_core/graph/lifecycle.hpp"
#include "quillmar_core/graph/stream_mode.hpp"
#include "quillmar_core/runtime_context/interposition_controller.hpp"
#include "quillmar_core/tool_call_answers.hpp"

namespace quillmar::graph::nodes {

ConfigReader::ConfigReader(std::string node, std::string type, const json& config)
    : node_(std::move(node)), type_(std::move(type)), config_(config) {
  // A null config is accepted here; any other non-object is refused at construction.
  if (!config_.is_null() && !config_.is_object())
    throw std::runtime_error("node " + quote_text(node_) + " (" + type_ + "): config must be an object");
}

// Always throws; callers rely on that, so code after a fail call runs only when the check passed.
void ConfigReader::fail(std::string_view key, const std::string& problem) const {
  throw std::runtime_error("node " + quote_text(node_) + " (" + type_ + "): config member " + quote_text(key) + " " +
                           problem);
}

const json& ConfigReader::member(std::string_view key) const { return json_member(config_, key); }

std::optional<std::string> ConfigReader::string(std::string_view key) const {
  const json& value = member(key);
  // The accessors share one rule: a null value reads as absent (nullopt), and a value of the wrong
  // type throws through fail.
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) fail(key, "must be a string");
  return value.get<std::string>();
}

std::optional<double> ConfigReader::number(std::string_view key) const {
  const json& value = member(key);
  if (value.is_null()) return std::nullopt;
  // is_number accepts integers too, so "temperature": 1 reads as 1.0.
  if (!value.is_number()) fail(key, "must be a number");
  return value.get<double>();
}

std::optional<std::int64_t> ConfigReader::integer(std::string_view key) const {
  const json& value = member(key);
  if (value.is_null()) return std::nullopt;
  // A value such as 1.0 fails here, since only JSON integers pass.
  if (!value.is_number_integer()) fail(key, "must be an integer");
  return value.get<std::int64_t>();
}

std::optional<std::vector<std::string>> ConfigReader::strings(std::string_view key) const {
  const json& value = member(key);
  if (value.is_null()) return std::nullopt;
  if (!value.is_array()) fail(key, "must be an array of strings");
  std::vector<std::string> out;
  for (const auto& item : value) {
    // One non-string item fails the whole array; an empty array returns an empty vector, not
    // nullopt.
    if (!item.is_string()) fail(key, "must be an array of strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// The map's raw pointers are borrowed from ctx.tools and are valid only as long as ctx.tools keeps
// those tools.
std::map<std::string, Tool*> tools_by_name(const NodeContext& ctx) {
  std::map<std::string, Tool*> by_name;
  for (const auto& tool : ctx.tools) {
    if (!tool) continue;
    auto [it, added] = by_name.emplace(tool->get_name(), tool.get());
    // emplace keeps the first tool, so it->second is the earlier tool and tool the later one in
    // the error.
    if (!added)
      throw std::invalid_argument("the node context has two tools named " + quote_text(it->first) + ": " +
                                  it->second->source() + " and " + tool->source() +
                                  "; a tool call could reach either, so each tool needs a name of its own");
  }
  return by_name;
}

void check_tool_names(const NodeContext& ctx) {
  for (const auto& tool : ctx.tools) {
    if (!tool) continue;
    const std::string name = tool->get_name();
    std::string offered;
    try {
      offered = tool->get_definition().name;
    } catch (const std::exception&) {
      continue;  // no model is offered a tool whose definition cannot be read
    }
    // A tool passes only when the name it is registered under equals the name its definition
    // offers to models.
    if (offered == name) continue;
    throw std::invalid_argument("the node context has a tool named " + quote_text(name) +
                                " whose definition offers it to models as " + quote_text(offered) + " (" +
                                tool->source() + "); a tool is offered and called by one name");
  }
}

ChatMessage make_message(std::string role, std::string content) {
  ChatMessage message;
  message.role = std::move(role);
  message.content = std::move(content);
  return message;
}

namespace {

json usage_json(const ChatCompletion::Usage& usage) {
  json out = json::object();
  json_append_member(out, "prompt_tokens", usage.prompt_tokens);
  json_append_member(out, "completion_tokens", usage.completion_tokens);
  json_append_member(out, "total_tokens", usage.total_tokens);
  return out;
}

// A request or response without a canonical form (NaN in a tool schema) has no digest.
std::string digest_or_empty(std::string (*digest)(const json&), const json& value) {
  // Only invalid_argument is caught; other exceptions from the digest function propagate.
  try {
    return digest(value);
  } catch (const std::invalid_argument&) {
    return std::string();
  }
}

}  // namespace

json provider_request_data(const RunContext& ctx, const CompletionParams& params) {
  // Takes the task id and step from the run context.
  return provider_request_data(ctx.task_id, ctx.step, params);
}

json provider_request_data(const std::string& task_id, std::int32_t step, const CompletionParams& params) {
  json data = phase_data(16);
  json_append_member(data, "model", params.model);
  json_append_member(data, "messages", params.messages.size());
  json_append_member(data, "tools", params.tools.size());
  json_append_member(data, "task_id", task_id);
  json_append_member(data, "step", step);
  json request = completion_request_json(params);
  // The digest is computed before request is moved into data below.
  json_append_member(data, "request_digest", digest_or_empty(completion_request_digest, request));
  json_append_member(data, "request", std::move(request));
  return data;
}

// Takes the request data by value and extends it, so the after-response phase sees request and
// response fields in one object.
json provider_response_data(json request_data, const ChatCompletion& completion, bool replayed) {
  json_append_member(request_data, "stop_reason", completion.stop_reason);
  json_append_member(request_data, "usage", usage_json(completion.usage));
  json response = completion_response_json(completion);
  json_append_member(request_data, "response_digest", digest_or_empty(completion_response_digest, response));
  json_append_member(request_data, "response", std::move(response));
  json_append_member(request_data, "replayed", replayed);
  return request_data;
}

bool interposed(const RunContext& ctx, ProviderRoute route) {
  // True only for the Interposable route, and only when the run has services with a runtime
  // interposition controller.
  return route == ProviderRoute::Interposable && ctx.services && ctx.services->runtime_interposition;
}

asio::awaitable<ChatCompletion> request_completion(const NodeInput& input, Provider* provider,
                                                   CompletionParams params, bool stream_tokens, ProviderRoute route) {
  const RunContext& ctx = input.ctx;
  const std::string where = "before the provider call of node " + quote_text(ctx.shown_node(ctx.node_name));
  // The stop check comes first, before anything is prepared or sent; where names the node for its
  // message.
  ctx.check_stop(where.c_str());
  if (!params.dispatch_lineage) params.dispatch_lineage = ctx.dispatch_lineage;
  // All five cancellation fields come from the run context together, and only when the caller set
  // no cancel token. This keeps a caller's own token from being mixed with the run's deadline or
  // stop sources.
  if (!params.cancel_token) {
    params.cancel_token = ctx.cancel_token;
    params.run_call = true;
    params.stop_sources = ctx.stop_sources;
    params.pool_owner = ctx.pool_owner;
    params.deadline = ctx.deadline;
  }

  ChunkCallback on_chunk;
  // Tokens stream only when the caller asks for it, a non-empty event callback exists and the
  // run's stream mode includes TOKENS.
  if (stream_tokens && input.stream_cb && *input.stream_cb && has_mode(ctx.stream_mode, StreamMode::TOKENS)) {
    const EventCallback* sink = input.stream_cb;
    // The lambda copies the node name and task id but keeps only a pointer to the callback, which
    // must outlive the request.
    on_chunk = [sink, node = ctx.node_name, task = ctx.task_id](const std::string& chunk) {
      json data = json::object();
      json_append_member(data, "token", chunk);
      json_append_member(data, "task_id", task);
      (*sink)(GraphEvent{GraphEvent::Type::LLM_TOKEN, node, std::move(data)});
    };
  }

  if (interposed(ctx, route)) {
    const std::shared_ptr<RuntimeInterpositionController> controller = ctx.services->runtime_interposition;
    asio::awaitable<InterposedCompletion> call = controller->invoke(ctx, std::move(params), std::move(on_chunk));
    InterposedCompletion done = co_await std::move(call);
    // Replayed completions are not added to usage.
    if (ctx.usage && !done.replayed) ctx.usage->add(done.completion.usage);
    co_return std::move(done.completion);
  }
  // Reaching here with a controller present means the route was not Interposable; a controller
  // that refuses direct model calls then turns such a call into a BoundaryError.
  if (ctx.services && ctx.services->runtime_interposition &&
      ctx.services->runtime_interposition->refuses_direct_model_calls()) {
    throw BoundaryError("node " + quote_text(ctx.phase_node_prefix + ctx.node_name) +
                        " would call its model directly, outside the strict runtime profile's receipt boundary: under "
                        "a strict profile only llm_call nodes call a model, through the profile");
  }
  if (!provider) throw std::runtime_error("node " + quote_text(ctx.node_name) + ": the node context has no provider");
  // The history may hold calls whose answers are stored elsewhere or not at all (tool_call_answers.hpp);
  // an interposed call leaves this to its turn assembly, which lays out the whole turn.
  lay_out_tool_answers(params.messages);
  provider->prepare_messages(params);  // what the phases see is what is sent

  // The phases see copies: nothing a hook does reaches the request or the completion.
  const bool before = ctx.observes(LifecyclePhase::BeforeProviderRequest);
  const bool after = ctx.observes(LifecyclePhase::AfterProviderResponse);
  // Request data is built once if either phase is observed, and is later moved into the response
  // data, so both events share one request description.
  json request_data = before || after ? provider_request_data(ctx, params) : json();
  if (before && ctx.fires(LifecyclePhase::BeforeProviderRequest, request_data)) {
    asio::awaitable<void> raised = ctx.raise_phase(LifecyclePhase::BeforeProviderRequest, request_data);
    co_await std::move(raised);
  }

  asio::awaitable<ChatCompletion> call = provider->invoke(params, std::move(on_chunk));
  ChatCompletion completion = co_await std::move(call);
  // Usage is counted before the after-response phase is raised.
  if (ctx.usage) ctx.usage->add(completion.usage);

  if (after) {
    json response_data = provider_response_data(std::move(request_data), completion, false);
    if (ctx.fires(LifecyclePhase::AfterProviderResponse, response_data)) {
      asio::awaitable<void> raised = ctx.raise_phase(LifecyclePhase::AfterProviderResponse, std::move(response_data));
      co_await std::move(raised);
    }
  }
  co_return completion;
}

}  // namespace quillmar::graph::nodes
