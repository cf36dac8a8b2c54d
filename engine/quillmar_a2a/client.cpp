/*
 * Speaks to one A2A agent over HTTP: the constructor checks and keeps the base URL, the agent card
 * is fetched from a well-known path under it and cached, and every other call posts a JSON-RPC
 * envelope to the base URL through rpc. rpc numbers each request, checks the reply's status, id
 * and error member, and hands back the result object. send_message_sync, get_task and cancel_task
 * build the params, call rpc and turn the result into a Task, refusing replies about another task
 * or context. The card cache is guarded by a mutex, while the timeout and request counter are
 * atomics read on each request, so set_timeout affects later requests.
 */
#include "quillmar_a2a/client.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <stdexcept>
#include <utility>

#include "quillmar_core/canonical.hpp"
#include "quillmar_core/json_memory.hpp"
#include "quillmar_core/redact.hpp"
#include "quillmar_llm/error_body.hpp"
#include "quillmar_llm/http_client.hpp"

namespace quillmar::a2a {

namespace {

// Appended to endpoint_, the base URL with its trailing slashes trimmed, so the leading slash here
// is never doubled.
constexpr const char* kCardPath = "/.well-known/agent-card.json";

}  // namespace

A2AClient::A2AClient(std::string base_url) : base_url_(std::move(base_url)) {
  llm::Url parsed;
  try {
    // Any parse failure is reported as one invalid_argument stating the rule, in place of the
    // parser's own text.
    parsed = llm::parse_url(base_url_);
  } catch (const std::exception&) {
    throw std::invalid_argument("A2A base URL must be an absolute http:// or https:// URL");
  }
  // Plain http is allowed only for loopback hosts; every other host must use TLS.
  if (!parsed.tls() && !llm::is_loopback_host(parsed.host)) {
    throw std::invalid_argument("plain http:// A2A agents are accepted on loopback hosts only; use https://");
  }
  // Only this copy is trimmed: a base URL ending in 'a2a//' gives an endpoint ending in 'a2a',
  // while rpc still posts to base_url_ as given.
  endpoint_ = base_url_;
  while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
}

// Stored as a whole-second count and read when each request starts, so a change applies to the
// next request, not to one already running; limits() gives zero and negative counts their meaning.
void A2AClient::set_timeout(std::chrono::seconds timeout) { timeout_seconds_.store(timeout.count()); }

namespace {

// The limits of one request. Zero is the shortest limit, one second (a duration that truncates to
// no whole second still asks for one); a negative count means no limit.
llm::HttpOptions limits(std::int64_t seconds) {
  llm::HttpOptions options;
  std::chrono::milliseconds limit{0};  // none
  // A negative count leaves limit at zero, which stands for no limit.
  if (seconds == 0) limit = std::chrono::seconds(1);
  if (seconds > 0) {
    // Capping before multiplying keeps seconds * 1000 inside int64; any count above about 9.2e15
    // seconds is cut to that cap.
    constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1000;
    limit = std::chrono::milliseconds(std::min(seconds, kMaxSeconds) * 1000);
  }
  options.connect_timeout = limit;
  options.read_timeout = limit;
  options.total_timeout = limit;
  options.allow_insecure_loopback = true;  // the constructor refused non-loopback http://
  return options;
}

// Refuses a reply about another task or context than the request named (an empty id names none).
void check_matches(const std::string& method, const std::string& what, const std::string& asked,
                   const std::string& answered) {
  // An empty id on either side skips the check: asked 'abc', answered '' passes, answered 'xyz'
  // throws.
  if (!asked.empty() && !answered.empty() && answered != asked) {
    throw std::runtime_error("A2A " + method + ": the agent answered about another " + what + " than the one asked for");
  }
}

}  // namespace

// Returns the body only on HTTP 200; a transport failure or any other status becomes a
// runtime_error worded for the agent card, its one caller here.
std::string A2AClient::get(const std::string& url) {
  llm::HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.headers.push_back({"Accept", "application/json", false});
  llm::HttpResponse response;
  try {
    response = llm::http_request(request, limits(timeout_seconds_.load()));
  } catch (const std::exception& error) {
    throw std::runtime_error(std::string("A2A agent card request failed: ") + error.what());
  }
  if (response.status != 200) {
    throw std::runtime_error("A2A agent card request: the agent answered HTTP " + std::to_string(response.status));
  }
  return std::move(response.body);
}

AgentCard A2AClient::fetch_agent_card(bool force) {
  // Without force a cached card is returned at once; the lock is released before the network
  // fetch, so concurrent forced or first calls may each fetch and the last to store wins.
  if (!force) {
    std::lock_guard<std::mutex> lock(card_mutex_);
    if (card_) return *card_;
  }
  // The body is bounded by the HTTP layer's default body limit, and a discarded parse result marks
  // malformed JSON.
  json parsed = parse_reply_json(get(endpoint_ + kCardPath), llm::HttpOptions{}.max_body_bytes, "A2A agent card: the agent");
  if (parsed.is_discarded()) throw std::runtime_error("A2A agent card: the agent sent malformed JSON");
  AgentCard card = agent_card_from_json(parsed);
  // The lock is taken again only to store; a failed fetch throws before here and leaves any
  // earlier card cached.
  std::lock_guard<std::mutex> lock(card_mutex_);
  card_ = card;
  return card;
}

json A2AClient::rpc(const std::string& method, json params) {
  // Each call takes the next id from the atomic counter, so concurrent calls never share one and
  // the reply can be matched to it.
  const std::int64_t id = next_id_.fetch_add(1);
  json envelope = json::object();
  json_append_member(envelope, "jsonrpc", "2.0");
  json_append_member(envelope, "id", id);
  json_append_member(envelope, "method", method);
  json_append_member(envelope, "params", std::move(params));

  llm::HttpRequest request;
  request.method = "POST";
  // JSON-RPC goes to the base URL exactly as given, not to the trimmed endpoint_.
  request.url = base_url_;
  request.headers.push_back({"Content-Type", "application/json", false});
  request.headers.push_back({"Accept", "application/json", false});
  // error_handler_t::replace puts the replacement character in place of invalid UTF-8 instead of
  // letting dump throw.
  request.body = envelope.dump(-1, ' ', false, json::error_handler_t::replace);
  llm::HttpResponse response;
  try {
    response = llm::http_request(request, limits(timeout_seconds_.load()));
  } catch (const std::exception& error) {
    throw std::runtime_error("A2A " + method + ": request failed: " + error.what());
  }
  // A 200 body must parse as a reply; any other status is read leniently by error_body_document,
  // because a JSON-RPC error object may come with an HTTP error status.
  json reply = response.status == 200
                   ? parse_reply_json(response.body, llm::HttpOptions{}.max_body_bytes, "A2A " + method + ": the agent")
                   : llm::error_body_document(response.body);
  // An HTTP error that carries no JSON-RPC error object says what went wrong in its body.
  if (response.status != 200 && !json_member(reply, "error").is_object()) {
    throw std::runtime_error("A2A " + method + ": the agent answered HTTP " + std::to_string(response.status) + ": " +
                             llm::error_excerpt(response.body));
  }
  if (!reply.is_object()) throw std::runtime_error("A2A " + method + ": malformed JSON-RPC response");
  // An error about a request the agent could not read carries a null id; any other reply names ours.
  const json& error = json_member(reply, "error");
  const json& reply_id = json_member(reply, "id");
  // The id may come back as the integer sent or as its decimal string, so request 7 matches 7 or
  // "7"; a null id passes only together with an error.
  if (!(reply_id.is_null() && !error.is_null()) &&
      !(reply_id.is_number_integer() && reply_id.get<std::int64_t>() == id) &&
      !(reply_id.is_string() && reply_id.get<std::string>() == std::to_string(id))) {
    throw std::runtime_error("A2A " + method + ": response id does not match the request");
  }
  if (!error.is_null()) {
    const json& code = json_member(error, "code");
    const std::string message = llm::error_member_message(error);
    // The agent's message passes through outside_error_text before it joins the thrown text; a
    // missing message shows as '(no message)' and a non-integer code as '?'.
    throw std::runtime_error("A2A " + method + " failed: " +
                             (message.empty() ? std::string("(no message)") : outside_error_text(message)) +
                             " (JSON-RPC error " +
                             (code.is_number_integer() ? std::to_string(code.get<long long>()) : std::string("?")) + ")");
  }
  auto result = reply.find("result");
  // Every method called here expects an object result, so a missing or non-object result is
  // refused.
  if (result == reply.end() || !result->is_object()) {
    throw std::runtime_error("A2A " + method + ": JSON-RPC response without a result object");
  }
  return std::move(*result);
}

Task A2AClient::send_message_sync(const std::string& text, const std::string& task_id, const std::string& context_id) {
  Message message;
  // Each message gets a fresh uuid_v7 id; empty task or context ids are left out of the JSON
  // rather than sent as empty strings.
  message.message_id = uuid_v7();
  message.role = Role::User;
  message.parts.push_back(Part::text_part(text));
  if (!task_id.empty()) message.task_id = task_id;
  if (!context_id.empty()) message.context_id = context_id;

  json configuration = json::object();
  json_append_member(configuration, "blocking", true);
  json params = json::object();
  json_append_member(params, "message", message_to_json(message));
  json_append_member(params, "configuration", std::move(configuration));
  json result = rpc("message/send", std::move(params));

  const json& kind = json_member(result, "kind");
  // An explicit kind must be 'task' or 'message'; any other string is refused before parsing.
  if (kind.is_string() && kind != "task" && kind != "message") {
    throw std::runtime_error("A2A message/send: the agent answered with a record of kind '" +
                             outside_error_text(kind.get<std::string>()) + "', neither a task nor a message");
  }
  // Without a kind, a record with messageId and no status is read as a message: {"messageId":"m1"}
  // is a message, {"id":"t1","status":{}} a task.
  bool is_message = kind.is_string() ? kind == "message" : result.contains("messageId") && !result.contains("status");
  if (!is_message) {
    Task task = task_from_json(result);
    // A returned task must be about the task and context asked for, whenever both sides name one.
    check_matches("message/send", "task", task_id, task.id);
    check_matches("message/send", "context", context_id, task.context_id);
    return task;
  }

  // A bare reply: the exchange is complete, and the task holds both turns.
  Message reply = message_from_json(result);
  check_matches("message/send", "task", task_id, reply.task_id.value_or(""));
  check_matches("message/send", "context", context_id, reply.context_id.value_or(""));
  Task task;
  // The reply's own ids win; without them the ids asked for are kept, which can leave both empty.
  task.id = reply.task_id.value_or(task_id);
  task.context_id = reply.context_id.value_or(context_id);
  // A bare message carries no state of its own, so the task is marked Completed with the reply as
  // its status message.
  task.status.state = TaskState::Completed;
  task.status.message = reply;
  // History holds the sent message first, then the reply.
  task.history.push_back(std::move(message));
  task.history.push_back(std::move(reply));
  return task;
}

Task A2AClient::get_task(const std::string& task_id, std::int32_t history_length) {
  json params = json::object();
  json_append_member(params, "id", task_id);
  // A zero or negative history_length leaves historyLength out of the request.
  if (history_length > 0) json_append_member(params, "historyLength", history_length);
  Task task = task_from_json(rpc("tasks/get", std::move(params)));
  check_matches("tasks/get", "task", task_id, task.id);
  return task;
}

Task A2AClient::cancel_task(const std::string& task_id) {
  json params = json::object();
  json_append_member(params, "id", task_id);
  Task task = task_from_json(rpc("tasks/cancel", std::move(params)));
  check_matches("tasks/cancel", "task", task_id, task.id);
  return task;
}

}  // namespace quillmar::a2a
