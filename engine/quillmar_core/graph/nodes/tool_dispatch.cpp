// tool_dispatch: runs the tool calls of the last assistant message and appends one tool message
// per call, in the calls' order.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include "quillmar_core/async_signal.hpp"
#include "graph/nodes/node_support.hpp"
#include "quillmar_core/contextual_tool.hpp"
#include "quillmar_core/errors.hpp"
#include "quillmar_core/graph/messages.hpp"
#include "quillmar_core/json_memory.hpp"
#include "quillmar_core/graph/node_interrupt.hpp"
#include "quillmar_core/graph/nodes/builtin_nodes.hpp"
#include "quillmar_core/redact.hpp"
#include "quillmar_core/tool_execution_policy.hpp"
#include "quillmar_core/text_lookup.hpp"

namespace quillmar::graph {
namespace {

// One call of the batch and what became of it.
struct CallSlot {
  ToolCall call;
  std::size_t index = 0;               // its place among the assistant message's calls
  Tool* tool = nullptr;
  json model_args;                     // the arguments as the model wrote them
  std::optional<json> gated_args;      // arguments rewritten by the tool gate: for the tool only
  std::optional<std::string> refusal;  // set when the call is answered without running a tool
  std::shared_ptr<ToolTicket> ticket;
  std::string result;
  bool skipped = false;                // not run because another call of the batch failed
  std::exception_ptr error;
};

// What the calls of one batch share while they run.
struct Batch {
  std::atomic<bool> failed{false};
};

// The call an answer or interrupt entry names: its place in the batch and its id; none when the
// entry names no call of a batch. Numbers are taken by value: a checkpoint store written in Python
// gives them back signed.
using CallName = std::pair<std::uint64_t, std::string_view>;

std::optional<CallName> named_call(const json& entry) {
  const json& index = json_member(entry, "index");
  const json& id = json_member(entry, "id");
  if (!id.is_string() || !index.is_number_integer()) return std::nullopt;
  if (!index.is_number_unsigned() && index.get<std::int64_t>() < 0) return std::nullopt;
  return CallName{index.get<std::uint64_t>(), id.get_ref<const std::string&>()};
}

// A call of the batch this task takes up again: the one the pause it resumes asked about, or one it
// had answered before a stop.
std::optional<CallName> resumed_call(const RunContext& rc) {
  if (auto call = named_call(json_member(rc.interrupt_detail, "call"))) return call;
  if (!rc.task_progress) return std::nullopt;
  const json& answers = json_member(rc.task_progress->resumed, "answers");
  if (!answers.is_array()) return std::nullopt;
  for (const auto& answer : answers)
    if (auto call = named_call(answer)) return call;
  return std::nullopt;
}

// The assistant message whose calls the batch runs: the one holding the call this task takes up
// again (messages added while its calls waited — notes of any role — stand after it), else the
// latest assistant message.
std::optional<std::size_t> asking_message(const std::vector<ChatMessage>& messages, const RunContext& rc) {
  const std::optional<CallName> resumed = resumed_call(rc);
  std::optional<std::size_t> latest;
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (messages[i].role != "assistant") continue;
    if (!resumed) return i;
    if (!latest) latest = i;
    const auto& calls = messages[i].tool_calls;
    if (resumed->first < calls.size() && calls[resumed->first].id == resumed->second) return i;
  }
  return latest;
}

// The calls of the batch that no later tool message answers yet (all of them on a first run; the
// rest after a resume that follows a partly answered batch). Calls that share an id are answered in
// order: as many of them count as answered as tool messages name the id.
std::vector<CallSlot> pending_calls(const std::vector<ChatMessage>& messages, const RunContext& rc) {
  const std::optional<std::size_t> asking = asking_message(messages, rc);
  if (!asking) return {};
  std::vector<std::string_view> answer_ids;
  for (std::size_t j = *asking + 1; j < messages.size(); ++j)
    if (messages[j].role == "tool") answer_ids.push_back(messages[j].tool_call_id);
  const auto answer_at = [&](std::size_t position) { return answer_ids[position]; };
  const text_lookup::TextIndex answers(answer_ids.size(), answer_at);
  std::vector<std::size_t> unused(answer_ids.size(), 0);  // per id (its first answer): answers not yet counted
  for (std::string_view id : answer_ids) ++unused[answers.find(id, answer_at)];
  std::vector<CallSlot> pending;
  const auto& calls = messages[*asking].tool_calls;
  for (std::size_t c = 0; c < calls.size(); ++c) {
    const std::size_t answered = answers.find(calls[c].id, answer_at);
    if (answered != text_lookup::npos && unused[answered] > 0) {
      --unused[answered];
      continue;
    }
    CallSlot slot;
    slot.call = calls[c];
    slot.index = c;
    pending.push_back(std::move(slot));
  }
  return pending;
}

// The data of the tool phases. They show the model's arguments: what a gate injects (credentials,
// tenants) stays with the tool.
json tool_phase_data(const RunContext& rc, const CallSlot& slot) {
  json data = phase_data(8);
  json_append_member(data, "task_id", rc.task_id);
  json_append_member(data, "step", rc.step);
  json_append_member(data, "tool", slot.call.name);
  json_append_member(data, "tool_call_id", slot.call.id);
  json_append_member(data, "arguments", slot.model_args);
  return data;
}

// A call as the interrupt detail names it: its place in the batch and its id.
json call_key(const CallSlot& slot) {
  json key = json::object();
  json_append_member(key, "index", slot.index);
  json_append_member(key, "id", slot.call.id);
  return key;
}

bool same_call(const json& entry, const CallSlot& slot) {
  return named_call(entry) == CallName{slot.index, slot.call.id};
}

// The answers by the call they answer; the last one counts when a call has several.
std::map<CallName, const json*> answers_by_call(const json& answers) {
  std::map<CallName, const json*> by_call;
  for (const auto& answer : answers)
    if (auto call = named_call(answer)) by_call.insert_or_assign(*call, &answer);
  return by_call;
}

// The human's answers to the gate's interrupts of this batch: those carried by the interrupt this
// resume answers, plus the new answer for the call that raised it. A null answer is no answer.
json gate_answers(const RunContext& rc) {
  json answers = json::array();
  const json& detail = rc.interrupt_detail;
  const json& call = json_member(detail, "call");
  const json& earlier = json_member(detail, "answers");
  if (earlier.is_array())
    for (const auto& answer : earlier)
      if (answer.is_object() && !(call.is_object() && json_member(answer, "index") == json_member(call, "index") &&
                                  json_member(answer, "id") == json_member(call, "id")))
        answers.push_back(answer);
  if (call.is_object() && rc.resume_value && !rc.resume_value->is_null()) {
    json answer = json::object();
    json_append_member(answer, "index", json_member(call, "index"));
    json_append_member(answer, "id", json_member(call, "id"));
    json_append_member(answer, "value", *rc.resume_value);
    answers.push_back(std::move(answer));
  }
  return answers;
}

// The most of a call's argument text that is read; longer arguments are answered as an error.
constexpr std::size_t kMaxToolArgumentBytes = std::size_t{4} << 20;

// A call's argument text read as JSON (discarded when it is none) within the memory a reply of
// kMaxToolArgumentBytes may take; nullopt when it would take more.
std::optional<json> read_argument_text(std::string_view text) {
  JsonMemoryBudget budget(reply_memory_limit(kMaxToolArgumentBytes), "the model");
  try {
    return parse_json_within(text, budget);
  } catch (const JsonMemoryError&) {
    return std::nullopt;
  }
}

// Whether a tool's parameter schema asks for a JSON object: it names no other type.
bool takes_object(const ChatTool& definition) {
  const json& type = json_member(definition.parameters, "type");
  return !type.is_string() || type.get_ref<const std::string&>() == "object";
}

class ToolDispatchNode : public GraphNode {
 public:
  // `offered`: the tools the node may run, by name; every tool of the context when not given.
  ToolDispatchNode(std::string name, NodeContext ctx, const std::optional<std::vector<std::string>>& offered)
      : name_(std::move(name)), ctx_(std::move(ctx)), tools_(nodes::tools_by_name(ctx_)) {
    if (!offered) return;
    const text_lookup::TextSet allowed(*offered);
    for (auto it = tools_.begin(); it != tools_.end();)
      it = allowed.contains(it->first) ? std::next(it) : tools_.erase(it);
  }

  std::string get_name() override { return name_; }

  asio::awaitable<NodeResult> run(NodeInput input) override {
    const RunContext& rc = input.ctx;
    std::vector<CallSlot> slots = pending_calls(input.state.get_messages(), rc);
    if (slots.empty()) co_return NodeResult{};
    // Calls that ran to their end before a stop ended this task are answered as they were.
    std::vector<CallSlot> done = answered_before(rc, slots);
    if (slots.empty()) co_return replies(std::move(done), {});

    rc.check_stop(("before the tools of node " + quote_text(rc.shown_node(name_))).c_str());
    co_await consult_gate(rc, slots);
    for (auto& slot : slots) {
      find_tool(slot);
      read_arguments(slot);
    }
    // Hooks see every call that is to run, in batch order, before any of them takes its policy
    // slot: a blocking hook never waits while holding a tool's slot.
    if (rc.observes(LifecyclePhase::BeforeToolExecution)) {
      for (const auto& slot : slots) {
        if (slot.refusal) continue;
        json phase = tool_phase_data(rc, slot);
        if (!rc.fires(LifecyclePhase::BeforeToolExecution, phase)) continue;
        asio::awaitable<void> raised = rc.raise_phase(LifecyclePhase::BeforeToolExecution, std::move(phase));
        co_await std::move(raised);
      }
    }

    // Every runnable call takes its place under its tool's policy, in batch order, before any of
    // them starts; then they run side by side as far as the policies let them.
    std::shared_ptr<ToolExecutionController> controller =
        rc.services && rc.services->tool_execution_controller ? rc.services->tool_execution_controller
                                                              : ToolExecutionController::process_default();
    std::vector<std::size_t> runnable;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      CallSlot& slot = slots[i];
      if (slot.refusal) continue;
      ToolInvocation invocation;
      invocation.tool = slot.call.name;
      invocation.args = slot.gated_args ? *slot.gated_args : slot.model_args;
      invocation.thread_id = rc.thread_id;
      invocation.owner_scope = rc.owner_scope;
      invocation.tool_identity = slot.tool->identity();
      invocation.cancel_token = rc.cancel_token;
      invocation.budget_cancel_token = rc.budget_cancel_token;
      invocation.deadline = rc.deadline;
      invocation.lineage = rc.dispatch_lineage;
      slot.ticket = controller->enter(invocation);
      runnable.push_back(i);
    }
    Batch batch;
    if (runnable.size() == 1) {
      co_await run_slot(rc, slots[runnable.front()], batch);
    } else if (!runnable.empty()) {
      co_await run_concurrently(rc, slots, runnable, batch);
    }

    // A stop wins over every other failure (a call that failed once the run had stopped, Ctrl-C
    // raised inside a Python tool for one, failed because of it), and what the calls that ran to
    // their end got is kept for the task to go on from; otherwise the first failure in call order.
    std::exception_ptr failure;
    for (const auto& slot : slots) {
      if (!slot.error) continue;
      try {
        std::rethrow_exception(slot.error);
      } catch (const CancelledError&) {
        leave_answers(rc, done, slots);
        throw;
      } catch (...) {
        if (!failure) failure = slot.error;
      }
    }
    if (failure && rc.stopped()) leave_answers(rc, done, slots);
    if (failure) std::rethrow_exception(failure);
    co_return replies(std::move(done), std::move(slots));
  }

 private:
  // The calls of `slots` that the task's earlier run answered before a stop ended it (taken out of
  // `slots`, with their answers).
  static std::vector<CallSlot> answered_before(const RunContext& rc, std::vector<CallSlot>& slots) {
    std::vector<CallSlot> done;
    if (!rc.task_progress) return done;
    const json& answers = json_member(rc.task_progress->resumed, "answers");
    if (!answers.is_array() || answers.empty()) return done;
    std::map<CallName, const json*> by_call;
    for (const auto& answer : answers)
      if (auto call = named_call(answer); call && json_member(answer, "result").is_string())
        by_call.insert_or_assign(*call, &answer);
    std::vector<CallSlot> open;
    for (auto& slot : slots) {
      auto answer = by_call.find(CallName{slot.index, slot.call.id});
      if (answer == by_call.end()) {
        open.push_back(std::move(slot));
        continue;
      }
      slot.result = json_member(*answer->second, "result").get<std::string>();
      done.push_back(std::move(slot));
    }
    slots = std::move(open);
    return done;
  }

  // Leaves what the calls that ran to their end returned, for the task to go on from.
  static void leave_answers(const RunContext& rc, const std::vector<CallSlot>& done,
                            const std::vector<CallSlot>& slots) {
    if (!rc.task_progress) return;
    json answers = json::array();
    const auto keep = [&answers](const CallSlot& slot) {
      json answer = call_key(slot);
      json_append_member(answer, "result", slot.result);
      answers.push_back(std::move(answer));
    };
    for (const auto& slot : done) keep(slot);
    for (const auto& slot : slots)
      if (slot.tool && !slot.error && !slot.skipped && !slot.refusal) keep(slot);
    if (answers.empty()) return;
    json progress = json::object();
    json_append_member(progress, "answers", std::move(answers));
    rc.task_progress->left = std::move(progress);
  }

  // One tool message per call, in the calls' order.
  static NodeResult replies(std::vector<CallSlot> done, std::vector<CallSlot> slots) {
    for (auto& slot : slots) done.push_back(std::move(slot));
    std::sort(done.begin(), done.end(), [](const CallSlot& a, const CallSlot& b) { return a.index < b.index; });
    json replies = json::array();
    for (auto& slot : done) {
      ChatMessage reply = nodes::make_message("tool", slot.refusal ? *slot.refusal : std::move(slot.result));
      reply.tool_call_id = slot.call.id;
      reply.tool_name = slot.call.name;
      reply.is_error = slot.refusal.has_value();
      replies.push_back(message_to_json(reply));
    }
    NodeResult result;
    result.writes.push_back(ChannelWrite{"messages", std::move(replies), ChannelWrite::REDUCE});
    return result;
  }

  // The host's gate sees every call of the batch before any of them runs. The gate is a copy
  // taken from this run's services, so replacing the engine's gate meanwhile does not touch it. A
  // gate that fails fails the node before any tool has run.
  asio::awaitable<void> consult_gate(const RunContext& rc, std::vector<CallSlot>& slots) const {
    if (!rc.services || !rc.services->tool_gate) co_return;
    const ToolGate gate = rc.services->tool_gate;
    const json answers = gate_answers(rc);
    const std::map<CallName, const json*> answered = answers_by_call(answers);
    for (auto& slot : slots) {
      ToolGateContext gate_ctx;
      if (auto answer = answered.find(CallName{slot.index, slot.call.id}); answer != answered.end())
        gate_ctx.resume_value = json_member(*answer->second, "value");
      gate_ctx.thread_id = rc.thread_id;
      gate_ctx.step = rc.step;
      gate_ctx.cancel_token = rc.cancel_token;
      gate_ctx.stop_sources = rc.stop_sources;
      gate_ctx.pool_owner = rc.pool_owner;
      gate_ctx.deadline = rc.deadline;
      gate_ctx.dispatch_lineage = rc.dispatch_lineage;
      // Arguments are bound outside the co_await expression (GCC 12 may destroy by-value
      // temporaries there twice).
      asio::awaitable<ToolDecision> consultation = gate(slot.call, std::move(gate_ctx));
      ToolDecision decision = co_await std::move(consultation);
      switch (decision.kind) {
        case ToolDecision::Kind::Allow:
          if (decision.args && !decision.args->is_object())
            throw std::invalid_argument("tool gate: the arguments of an Allow decision for tool " +
                                        quote_text(slot.call.name) + " must be a JSON object");
          slot.gated_args = std::move(decision.args);
          break;
        case ToolDecision::Kind::Deny:
          slot.refusal = decision.reason;
          break;
        case ToolDecision::Kind::Interrupt: {
          // The answer reaches this call's next consultation; earlier answers stay with theirs.
          json detail = json::object();
          json_append_member(detail, "call", call_key(slot));
          json kept = json::array();
          for (const auto& answer : answers)
            if (!same_call(answer, slot)) kept.push_back(answer);
          json_append_member(detail, "answers", std::move(kept));
          throw NodeInterrupt(decision.reason, decision.payload ? std::move(*decision.payload) : json(),
                              NodeInterrupt::Source::ToolGate, std::move(detail));
        }
        default:
          throw std::invalid_argument("tool gate: unknown decision for tool " + quote_text(slot.call.name));
      }
    }
  }

  // Finds the call's tool among those the node runs; a call naming any other is refused.
  void find_tool(CallSlot& slot) const {
    if (slot.refusal) return;
    auto it = tools_.find(slot.call.name);
    if (it == tools_.end()) {
      // The name is the model's: an error text, redacted and cut.
      slot.refusal = redact_error_text("Error: unknown tool " + quote_text(slot.call.name));
      return;
    }
    slot.tool = it->second;
  }

  // Reads the model's arguments, which come from outside: text that is not JSON, nests too deep or
  // is too long, or a value other than an object for a tool whose parameters are an object, is
  // answered as an error unless the gate gave the tool arguments of its own.
  static void read_arguments(CallSlot& slot) {
    if (slot.refusal) return;
    const ToolCall& call = slot.call;
    std::optional<std::string> problem;
    if (call.arguments.empty()) {
      slot.model_args = json::object();
    } else if (call.arguments.size() > kMaxToolArgumentBytes) {
      problem = "are longer than " + std::to_string(kMaxToolArgumentBytes) + " bytes";
    } else if (!json_nesting_within(call.arguments, kMaxJsonDepth)) {
      problem = "nest deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    } else if (std::optional<json> read = read_argument_text(call.arguments); !read) {
      problem = "would take more than " + std::to_string(reply_memory_limit(kMaxToolArgumentBytes)) +
                " bytes of memory to read";
    } else {
      slot.model_args = std::move(*read);
      if (slot.model_args.is_discarded()) {
        slot.model_args = json();
        problem = "are not valid JSON";
      } else if (!slot.model_args.is_object() && takes_object(slot.tool->get_definition())) {
        problem = "are not a JSON object";
      }
    }
    if (!problem) return;
    // The phases show the model's arguments only when they are what the tool would have seen.
    if (!slot.model_args.is_object()) slot.model_args = json();
    if (!slot.gated_args) slot.refusal = "Error: the arguments of tool " + quote_text(call.name) + " " + *problem;
  }

  // Runs one call under its ticket. A refusal by the policy becomes the call's answer; any other
  // failure is kept for the node, and calls of the batch that have not started yet then do not.
  asio::awaitable<void> run_slot(const RunContext& rc, CallSlot& slot, Batch& batch) {
    try {
      ToolExecutionController::Execution execution = [this, &rc, &slot, &batch]() {
        return invoke(rc, slot, batch);
      };
      asio::awaitable<std::optional<std::string>> running =
          ToolExecutionController::execute(slot.ticket, std::move(execution));
      std::optional<std::string> result = co_await std::move(running);
      if (result) {
        slot.result = std::move(*result);
      } else {
        slot.skipped = true;
      }
    } catch (const ToolRefused& refused) {
      slot.refusal = std::string("Error: ") + refused.what();
    } catch (...) {
      slot.error = std::current_exception();
      batch.failed = true;
    }
    slot.ticket.reset();
  }

  asio::awaitable<std::optional<std::string>> invoke(const RunContext& rc, CallSlot& slot, Batch& batch) {
    if (batch.failed) co_return std::nullopt;
    const ToolCall& call = slot.call;
    const json& args = slot.gated_args ? *slot.gated_args : slot.model_args;

    rc.check_stop(("before tool " + quote_text(call.name) + " of node " + quote_text(rc.shown_node(name_))).c_str());

    std::string result;
    std::exception_ptr failure;
    try {
      asio::awaitable<std::string> running = execute_tool(rc, slot, args);
      result = co_await std::move(running);
    } catch (...) {
      failure = std::current_exception();
    }
    if (rc.observes(LifecyclePhase::AfterToolExecution)) {
      json phase = tool_phase_data(rc, slot);
      json_append_member(phase, "ok", !failure);
      if (failure) {
        json_append_member(phase, "error", redact_error_text(exception_text(failure)));
      } else {
        json_append_member(phase, "result", result);
      }
      if (rc.fires(LifecyclePhase::AfterToolExecution, phase)) {
        asio::awaitable<void> raised = rc.raise_phase(LifecyclePhase::AfterToolExecution, std::move(phase));
        co_await std::move(raised);
      }
    }
    if (failure) std::rethrow_exception(failure);
    co_return result;
  }

  asio::awaitable<std::string> execute_tool(const RunContext& rc, const CallSlot& slot, const json& args) const {
    const ToolCall& call = slot.call;
    std::string result;
    if (auto* contextual = dynamic_cast<ContextualAsyncTool*>(slot.tool)) {
      ToolExecutionContext context;
      context.cancel_token = rc.cancel_token;
      context.thread_id = rc.thread_id;
      context.run_id = rc.run_id;
      context.owner_scope = rc.owner_scope;
      context.node_name = rc.shown_node(name_);
      context.tool_call_id = call.id;
      context.step = rc.step;
      context.deadline = rc.deadline;
      context.occupancy = ToolExecutionController::occupancy(slot.ticket);
      context.stop_sources = rc.stop_sources;
      context.pool_owner = rc.pool_owner;
      context.dispatch_lineage = ToolExecutionController::lineage_inside(slot.ticket, rc.dispatch_lineage);
      asio::awaitable<std::string> running = contextual->execute_async(args, std::move(context));
      result = co_await std::move(running);
    } else {
      result = co_await slot.tool->execute_async(args);
    }
    co_return result;
  }

  // Runs every listed call as its own coroutine on this executor and waits for all of them.
  asio::awaitable<void> run_concurrently(const RunContext& rc, std::vector<CallSlot>& slots,
                                         const std::vector<std::size_t>& runnable, Batch& batch) {
    struct Join {
      std::mutex mutex;
      std::size_t remaining = 0;
      AsyncSignal done;
    };
    auto join = std::make_shared<Join>();
    join->remaining = runnable.size();
    auto executor = co_await asio::this_coro::executor;
    for (std::size_t index : runnable) {
      asio::co_spawn(executor, run_slot(rc, slots[index], batch), [join](std::exception_ptr) {
        std::lock_guard lock(join->mutex);
        if (--join->remaining == 0) join->done.fire();
      });
    }
    co_await join->done.wait();
  }

  std::string name_;
  NodeContext ctx_;
  std::map<std::string, Tool*> tools_;  // the tools the node runs, of ctx_
};

// Calls `visit(type, config)` for each node of `definition`, strict or legacy (a node its compile
// would refuse is skipped: the compile reports it).
template <class Visit>
void for_each_node(const json& definition, const Visit& visit) {
  const json& nodes = json_member(definition, "nodes");
  const auto one = [&](const json& spec) {
    if (spec.is_string()) return visit(spec.get_ref<const std::string&>(), json_member(spec, "config"));  // null
    const json& type = json_member(spec, "type");
    if (type.is_string()) visit(type.get_ref<const std::string&>(), json_member(spec, "config"));
  };
  if (nodes.is_object()) {
    for (const auto& [name, spec] : nodes.items()) one(spec);
  } else if (nodes.is_array()) {
    for (const auto& spec : nodes) one(spec);
  }
}

// Adds what the llm_call nodes of `definition` and of the graphs nested in it offer, each name once
// (`named`: those listed so far); each level is read once, where it is written.
void collect_offer(const json& definition, ToolOffer& offer, std::unordered_set<std::string>& named) {
  for_each_node(definition, [&offer, &named](const std::string& type, const json& config) {
    if (type == "subgraph") {
      const json& nested = json_member(config, "definition");
      if (nested.is_object()) collect_offer(nested, offer, named);
      return;
    }
    if (type != "llm_call") return;
    offer.made = true;
    const json& tools = json_member(config, "tools");
    if (tools.is_boolean() && !tools.get<bool>()) return;
    if (!tools.is_array()) {
      offer.every_tool = true;
      return;
    }
    for (const auto& name : tools)
      if (name.is_string() && named.insert(name.get<std::string>()).second) offer.names.push_back(name);
  });
}

json with_member(const json& config, const std::string& key, json value) {
  json out = json::object();
  if (config.is_object())
    for (const auto& [name, member] : config.items())
      if (name != key) json_append_member(out, name, member);
  json_append_member(out, key, std::move(value));
  return out;
}

}  // namespace

ToolOffer tool_offer_of(const json& definition) {
  ToolOffer offer;
  std::unordered_set<std::string> named;
  collect_offer(definition, offer, named);
  return offer;
}

json config_in_graph(const ToolOffer& offer, const NodeSpec& node) {
  if (!offer.made || node.type != "tool_dispatch") return node.config;
  if (offer.every_tool || !json_member(node.config, "tools").is_null()) return node.config;
  return with_member(node.config, "tools", offer.names);
}

std::unique_ptr<GraphNode> make_tool_dispatch_node(const std::string& name, const json& config,
                                                   const NodeContext& ctx) {
  nodes::ConfigReader read(name, "tool_dispatch", config);
  const json& tools = read.member("tools");
  if (!tools.is_null() && !tools.is_array()) read.fail("tools", "must be an array of tool names");
  return std::make_unique<ToolDispatchNode>(name, ctx, read.strings("tools"));
}

}  // namespace quillmar::graph
