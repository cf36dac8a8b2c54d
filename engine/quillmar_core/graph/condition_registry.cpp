/*
 * Keeps a process-wide table of named conditions, each pairing a function of the graph state and
 * edge JSON with a spec of its description, results and read channels. Two built-ins are seeded. A
 * shared mutex lets lookups run together, while registrations take it exclusively.
 * register_condition adapts a state-only function to the edge form.
 */
#include "quillmar_core/graph/condition_registry.hpp"

#include <mutex>
#include <stdexcept>

#include "sorted_keys.hpp"
#include "quillmar_core/errors.hpp"
#include "quillmar_core/redact.hpp"

namespace quillmar::graph {
namespace {

// Returns "true" only when messages is a non-empty array whose last element holds a non-empty
// tool_calls array.
std::string has_tool_calls(const GraphState& state, const json&) {
  const json messages = state.get("messages");
  if (!messages.is_array() || messages.empty()) return "false";
  const json& calls = json_member(messages.back(), "tool_calls");
  return calls.is_array() && !calls.empty() ? "true" : "false";
}

// The channel comes from the edge's "channel" member when it is a string, else "route". For
// example, {"channel":"next"} returns the string held in channel next. A non-string value throws
// with redacted text.
std::string route_channel(const GraphState& state, const json& edge) {
  const json& named = json_member(edge, "channel");
  const std::string channel = named.is_string() ? named.get<std::string>() : "route";
  const json value = state.get(channel);
  if (!value.is_string())
    throw std::runtime_error(redact_error_text("route_channel: channel " + quote_text(channel) + " holds " +
                                               value.dump(-1, ' ', false, json::error_handler_t::replace) +
                                               ", not a string"));
  return value.get<std::string>();
}

}  // namespace

// route_channel declares no result list or read channels.
ConditionRegistry::ConditionRegistry() {
  conditions_.emplace("has_tool_calls",
                      Entry{has_tool_calls,
                            {"\"true\" when the last message of `messages` has tool calls, else \"false\"",
                             {"false", "true"},
                             {"messages"}}});
  conditions_.emplace("route_channel", Entry{route_channel,
                                             {"the string value of the channel named by the edge's \"channel\" member "
                                              "(default \"route\")",
                                              {},
                                              {}}});
}

ConditionRegistry& ConditionRegistry::instance() {
  static ConditionRegistry registry;
  return registry;
}

void ConditionRegistry::register_condition(const std::string& name, ConditionFn condition) {
  if (!condition) throw std::invalid_argument("register_condition: empty condition function for " + quote_text(name));
  std::string description;
  {
    // Reads the existing description under a shared lock that is released before
    // register_edge_condition takes the exclusive one. This carries the description over when the
    // condition is replaced.
    std::shared_lock lock(mutex_);
    auto it = conditions_.find(name);
    if (it != conditions_.end()) description = it->second.spec.description;
  }
  register_edge_condition(
      name, [fn = std::move(condition)](const GraphState& state, const json&) { return fn(state); },
      std::move(description));
}

void ConditionRegistry::register_edge_condition(const std::string& name, EdgeConditionFn condition,
                                                std::string description) {
  if (!condition) throw std::invalid_argument("register_condition: empty condition function for " + quote_text(name));
  std::unique_lock lock(mutex_);
  // Replacing an entry resets its result and channel lists to empty, even for a built-in that
  // declared them.
  conditions_.insert_or_assign(name, Entry{std::move(condition), ConditionSpec{std::move(description), {}, {}}});
}

bool ConditionRegistry::has_condition(const std::string& name) const {
  std::shared_lock lock(mutex_);
  return conditions_.count(name) > 0;
}

// Returns a copy of the function, so the caller runs it after the lock is released.
EdgeConditionFn ConditionRegistry::get(const std::string& name) const {
  std::shared_lock lock(mutex_);
  auto it = conditions_.find(name);
  if (it == conditions_.end()) throw std::invalid_argument("unknown condition " + quote_text(name));
  return it->second.condition;
}

std::optional<std::string> ConditionRegistry::description(const std::string& name) const {
  std::shared_lock lock(mutex_);
  auto it = conditions_.find(name);
  if (it == conditions_.end()) return std::nullopt;
  return it->second.spec.description;
}

std::optional<ConditionSpec> ConditionRegistry::condition_spec(const std::string& name) const {
  std::shared_lock lock(mutex_);
  auto it = conditions_.find(name);
  if (it == conditions_.end()) return std::nullopt;
  return it->second.spec;
}

std::vector<std::string> ConditionRegistry::names() const {
  return sorted_keys(conditions_, mutex_);
}

}  // namespace quillmar::graph
