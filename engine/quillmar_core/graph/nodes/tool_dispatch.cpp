// tool_dispatch: runs the tool calls of the last assistant message and appends one tool message
// per call, in the calls' order.
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include "async_signal.hpp"
#include "graph/nodes/node_support.hpp"
#include "quillmar_core/contextual_tool.hpp"
#include "quillmar_core/errors.hpp"
#include "quillmar_core/graph/messages.hpp"
#include "quillmar_core/graph/node_interrupt.hpp"
#include "quillmar_core/graph/nodes/builtin_nodes.hpp"
#include "quillmar_core/tool_execution_policy.hpp"

namespace quillmar::graph {
namespace {

// One call of the batch and what became of it.
struct CallSlot {
  ToolCall call;
  std::optional<json> gated_args;  // arguments rewritten by the tool gate
  std::optional<std::string> refusal;  // set when the call is answered without running a tool
  std::string result;
  std::exception_ptr error;
};

// The calls of the last assistant message that no later tool message answers yet (all of them on
// a first run; the rest after a resume that follows a partly answered batch).
std::vector<ToolCall> pending_calls(const std::vector<ChatMessage>& messages) {
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (messages[i].role != "assistant") continue;
    std::vector<ToolCall> pending;
    for (const auto& call : messages[i].tool_calls) {
      bool answered = false;
      for (std::size_t j = i + 1; j < messages.size() && !answered; ++j)
        answered = messages[j].role == "tool" && messages[j].tool_call_id == call.id;
      if (!answered) pending.push_back(call);
    }
    return pending;
  }
  return {};
}

std::string expand_key(std::string templ, const std::string& tool) {
  const std::string placeholder = "{tool}";
  for (auto at = templ.find(placeholder); at != std::string::npos; at = templ.find(placeholder, at + tool.size()))
    templ.replace(at, placeholder.size(), tool);
  return templ;
}

// Which calls may run side by side: the calls of one group run one after another in batch order,
// groups run concurrently. The policy of each tool decides its group: Reentrant calls each get
// their own, Exclusive calls share one, and every other policy groups calls by resource key
// ("tool:{tool}" by default), so calls of one tool name never overlap. Host-wide limits across
// nodes and runs (capacity, queues) belong to the tool execution controller.
std::vector<std::vector<std::size_t>> execution_groups(const std::vector<CallSlot>& slots,
                                                       const ToolExecutionController* controller) {
  std::vector<std::vector<std::size_t>> groups;
  std::map<std::string, std::size_t> by_key;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const std::string& tool = slots[i].call.name;
    ToolExecutionPolicy policy = controller ? controller->resolve(tool) : ToolExecutionPolicy{};
    std::string key;
    if (policy.concurrency == ToolConcurrency::Reentrant) {
      groups.push_back({i});
      continue;
    }
    key = policy.concurrency == ToolConcurrency::Exclusive ? std::string("\x01exclusive")
                                                            : expand_key(policy.resource_key_template, tool);
    auto [it, fresh] = by_key.emplace(key, groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(i);
  }
  return groups;
}

class ToolDispatchNode : public GraphNode {
 public:
  ToolDispatchNode(std::string name, NodeContext ctx) : name_(std::move(name)), ctx_(std::move(ctx)) {}

  std::string get_name() override { return name_; }

  asio::awaitable<NodeResult> run(NodeInput input) override {
    const RunContext& rc = input.ctx;
    std::vector<CallSlot> slots;
    for (auto& call : pending_calls(input.state.get_messages())) slots.push_back(CallSlot{std::move(call)});
    if (slots.empty()) co_return NodeResult{};

    rc.check_stop(("before the tools of node '" + name_ + "'").c_str());
    co_await consult_gate(rc, slots);

    std::map<std::string, std::shared_ptr<Tool>> tools;
    for (const auto& tool : ctx_.tools)
      if (tool) tools.emplace(tool->get_name(), tool);

    const ToolExecutionController* controller =
        rc.services ? rc.services->tool_execution_controller.get() : nullptr;
    auto groups = execution_groups(slots, controller);
    auto run_group = [this, &rc, &slots, &tools](std::vector<std::size_t> group) -> asio::awaitable<void> {
      for (std::size_t index : group) {
        CallSlot& slot = slots[index];
        try {
          auto it = tools.find(slot.call.name);
          co_await run_call(rc, it == tools.end() ? nullptr : it->second.get(), slot);
        } catch (...) {
          slot.error = std::current_exception();
        }
        // A failed call stops its group: later calls of the same tool do not run.
        if (slot.error) co_return;
      }
    };
    if (groups.size() == 1) {
      co_await run_group(groups.front());
    } else {
      co_await run_concurrently(groups, run_group);
    }

    // A cancellation wins over every other failure; otherwise the first failure in call order.
    std::exception_ptr failure;
    for (const auto& slot : slots) {
      if (!slot.error) continue;
      try {
        std::rethrow_exception(slot.error);
      } catch (const CancelledError&) {
        throw;
      } catch (...) {
        if (!failure) failure = slot.error;
      }
    }
    if (failure) std::rethrow_exception(failure);
    rc.check_stop(("after the tools of node '" + name_ + "'").c_str());

    json replies = json::array();
    for (auto& slot : slots) {
      ChatMessage reply = nodes::make_message("tool", slot.refusal ? *slot.refusal : std::move(slot.result));
      reply.tool_call_id = slot.call.id;
      reply.tool_name = slot.call.name;
      reply.is_error = slot.refusal.has_value();
      replies.push_back(message_to_json(reply));
    }
    NodeResult result;
    result.writes.push_back(ChannelWrite{"messages", std::move(replies), ChannelWrite::REDUCE});
    co_return result;
  }

 private:
  // The host's gate sees every call of the batch before any of them runs.
  static asio::awaitable<void> consult_gate(const RunContext& rc, std::vector<CallSlot>& slots) {
    if (!rc.services || !rc.services->tool_gate) co_return;
    const ToolGate gate = rc.services->tool_gate;
    for (auto& slot : slots) {
      ToolGateContext gate_ctx;
      gate_ctx.resume_value = rc.resume_value;
      gate_ctx.thread_id = rc.thread_id;
      gate_ctx.step = rc.step;
      ToolDecision decision = co_await gate(slot.call, std::move(gate_ctx));
      switch (decision.kind) {
        case ToolDecision::Kind::Allow:
          if (decision.args) slot.gated_args = std::move(decision.args);
          break;
        case ToolDecision::Kind::Deny:
          slot.refusal = decision.reason;
          break;
        case ToolDecision::Kind::Interrupt:
          throw NodeInterrupt(decision.reason, decision.payload ? std::move(*decision.payload) : json(),
                              NodeInterrupt::Source::ToolGate);
      }
    }
  }

  asio::awaitable<void> run_call(const RunContext& rc, Tool* tool, CallSlot& slot) {
    if (slot.refusal) co_return;
    const ToolCall& call = slot.call;
    if (!tool) {
      slot.refusal = "Error: unknown tool '" + call.name + "'";
      co_return;
    }
    json args;
    if (slot.gated_args) {
      args = *slot.gated_args;
    } else if (call.arguments.empty()) {
      args = json::object();
    } else {
      args = json::parse(call.arguments, nullptr, false);
      if (args.is_discarded()) {
        slot.refusal = "Error: the arguments of tool '" + call.name + "' are not valid JSON";
        co_return;
      }
    }

    rc.check_stop(("before tool '" + call.name + "' of node '" + name_ + "'").c_str());
    json phase = json::object();
    json_append_member(phase, "tool", call.name);
    json_append_member(phase, "tool_call_id", call.id);
    json_append_member(phase, "arguments", args);
    rc.raise_phase(LifecyclePhase::BeforeToolExecution, phase);

    if (auto* contextual = dynamic_cast<ContextualAsyncTool*>(tool)) {
      ToolExecutionContext context;
      context.cancel_token = rc.cancel_token;
      context.thread_id = rc.thread_id;
      context.run_id = rc.run_id;
      context.owner_scope = rc.owner_scope;
      context.node_name = name_;
      context.tool_call_id = call.id;
      context.step = rc.step;
      context.deadline = rc.deadline;
      slot.result = co_await contextual->execute_async(args, std::move(context));
    } else {
      slot.result = co_await tool->execute_async(args);
    }
    // A run stopped while the tool ran drops its result.
    rc.check_stop(("after tool '" + call.name + "' of node '" + name_ + "'").c_str());

    json done = json::object();
    json_append_member(done, "tool", call.name);
    json_append_member(done, "tool_call_id", call.id);
    rc.raise_phase(LifecyclePhase::AfterToolExecution, std::move(done));
  }

  // Runs every group as its own coroutine on this executor and waits for all of them.
  template <typename RunGroup>
  static asio::awaitable<void> run_concurrently(const std::vector<std::vector<std::size_t>>& groups,
                                                RunGroup& run_group) {
    struct Join {
      std::mutex mutex;
      std::size_t remaining;
      AsyncSignal done;
    };
    auto join = std::make_shared<Join>();
    join->remaining = groups.size();
    auto executor = co_await asio::this_coro::executor;
    for (const auto& group : groups) {
      asio::co_spawn(executor, run_group(group), [join](std::exception_ptr) {
        std::lock_guard lock(join->mutex);
        if (--join->remaining == 0) join->done.fire();
      });
    }
    co_await join->done.wait();
  }

  std::string name_;
  NodeContext ctx_;
};

}  // namespace

std::unique_ptr<GraphNode> make_tool_dispatch_node(const std::string& name, const json& config,
                                                   const NodeContext& ctx) {
  nodes::ConfigReader read(name, "tool_dispatch", config);
  return std::make_unique<ToolDispatchNode>(name, ctx);
}

}  // namespace quillmar::graph
